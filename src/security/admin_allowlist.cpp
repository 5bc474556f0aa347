/*
 * Reads, writes and checks the administrator allowlist file. LoadAdminIPs reads it and
 * parseAdminIPs turns the text into entries. AdminIPStatus summarises those entries for display.
 * SaveAdminIPs writes back text built by adminIPsFileText, and allowlistAdmits matches a peer
 * against loaded entries.
 */
#include "security/admin_allowlist.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/file_reader.h"
#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/strings.h"
#include "security/ip_match.h"

namespace twql::security {

namespace {

// The line scanner's limit: a line that does not fit (with its LF) ends the reading.
constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

OrderedJson toJson(const AdminIPRestrictionState& state) {
    OrderedJson out;
    out["active"] = state.Active;
    out["reason"] = state.Reason;
    out["count"] = state.Count;
    return out;
}

std::vector<std::string> parseAdminIPs(std::string_view text) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        // The length is measured before a trailing CR is stripped, so the CR counts. A line of
        // 65536 bytes or more stops the scan, and the entries found before it are returned.
        if (end - start >= kMaxLineBytes) break;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimSpace(line);
        // A '#' counts only at the start of the trimmed line, so an entry followed by a trailing
        // comment is kept whole.
        if (!line.empty() && line.front() != '#') entries.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return entries;
}

Result<std::vector<std::string>> LoadAdminIPs() {
    auto text = readWholeFile(kAdminAllowlistPath);
    if (!text) {
        if (text.error().code == "ENOENT") return std::vector<std::string>{};
        return std::unexpected(text.error());
    }
    return parseAdminIPs(*text);
}

AdminIPRestrictionState AdminIPStatus() {
    struct stat st {};
    // Only a stat failing with ENOENT is treated as missing at this point. Other stat failures
    // fall through to the load, and a failed load is also reported as missing.
    if (::stat(hostPath(kAdminAllowlistPath).c_str(), &st) != 0 && errno == ENOENT) return {false, "missing", 0};
    auto entries = LoadAdminIPs();
    if (!entries) return {false, "missing", 0};
    // A file that exists but holds only comments and blank lines is reported as empty, and the
    // restriction is inactive.
    if (entries->empty()) return {false, "empty", 0};
    return {true, "active", static_cast<int64_t>(entries->size())};
}

std::string adminIPsFileText(const std::vector<std::string>& ips) {
    std::string text =
        "# Admin login IP allowlist — one IP or CIDR per line\n"
        "# Leave empty to allow all IPs\n";
    for (const std::string& ip : ips) {
        // Entries are trimmed before writing, so the file never holds surrounding spaces, and
        // entries that are blank after trimming disappear.
        std::string_view entry = trimSpace(ip);
        if (entry.empty()) continue;
        text += entry;
        text += '\n';
    }
    return text;
}

Result<void> SaveAdminIPs(const std::vector<std::string>& ips) {
    // A new file is 0640 like the other files here; one the operator made keeps its mode and owner.
    return writeFileAtomic(kAdminAllowlistPath, adminIPsFileText(ips),
                           {.mode = 0640, .keepExistingOwnerAndMode = true, .createParents = false});
}

bool allowlistAdmits(const std::vector<std::string>& entries, std::string_view peer) {
    auto addr = parseIp(peer);
    // A peer that does not parse is refused without scanning the entries. An empty list admits no
    // one here.
    if (!addr) return false;
    for (const std::string& entry : entries)
        if (entryMatches(trimSpace(entry), *addr)) return true;
    return false;
}

}  // namespace twql::security
