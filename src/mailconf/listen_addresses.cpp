/*
 * Reads and sets the addresses Postfix and Dovecot accept connections on. The getters run postconf
 * or doveconf under a time limit, take the text after the first "=" and split it on commas; any
 * failure reads as an empty list. The setters first write the setting: Postfix through `postconf
 * -e` under the shared Postfix files lock, Dovecot by replacing its listen file under a local
 * mutex. They then restart the service after the lock is released, and a failed write returns
 * before any restart. checkListenAddresses is the entry check that setter input should pass first.
 */
#include "mailconf/listen_addresses.h"

#include <arpa/inet.h>

#include <mutex>
#include <optional>

#include "core/ip_address.h"
#include "core/name_checks.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/in_place_file.h"
#include "mailconf/postfix_files_lock.h"
#include "mailconf/tool_limit.h"

namespace twql::mailconf {

namespace {

bool isListenAddress(const std::string& entry) {
    // c_str() would cut the string at a NUL before inet_pton or a tool saw the rest, so any entry
    // holding one is refused.
    if (entry.find('\0') != std::string::npos) return false;
    if (entry == "*" || isIPAddress(entry)) return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
        unsigned char buffer[16];
        return ::inet_pton(AF_INET6, entry.substr(1, entry.size() - 2).c_str(), buffer) == 1;
    }
    // Every other entry must pass the host-name check.
    return validate::Hostname(entry).has_value();
}

// The value of "name = value" as printed by postconf and doveconf: after the first "=",
// trailing line feeds removed, then surrounding white space.
std::optional<std::string> settingValue(std::string_view output) {
    // Example: "listen = *, ::\n" has its "=" at index 7, giving " *, ::\n", which becomes "*,
    // ::".
    size_t eq = output.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = output.substr(eq + 1);
    while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    return std::string(trimSpace(value));
}

std::string joinOr(const std::vector<std::string>& entries, std::string_view whenEmpty) {
    if (entries.empty()) return std::string(whenEmpty);
    std::string joined;
    for (const std::string& e : entries) {
        if (!joined.empty()) joined += ", ";
        joined += e;
    }
    return joined;
}

// A tool run with its output going where ours goes; only the run's own failure is reported.
Result<void> runDirect(std::vector<std::string> argv) {
    // A failed run passes on only its error part.
    auto ran = runBounded(std::move(argv), OutputMode::None);
    if (!ran) return std::unexpected(ran.error().error);
    return {};
}

Result<std::string> settingOutput(std::vector<std::string> argv) {
    // Only standard output is kept, and the deadline stops a hung tool from blocking a getter.
    return runOutput(std::move(argv), OutputMode::Stdout, Deadline::after(toolTimeLimit()));
}

}  // namespace

// An empty list passes.
Result<void> checkListenAddresses(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries)
        if (!isListenAddress(entry)) return failf("ips: invalid listen address \"{}\"", entry);
    return {};
}

namespace postfix {

std::vector<std::string> GetListenIPs() {
    auto output = settingOutput({"postconf", "inet_interfaces"});
    if (!output) return {};
    auto value = settingValue(*output);
    if (!value) return {};
    // These two words come back as one entry, not split.
    if (*value == "all" || *value == "loopback-only") return {*value};
    return splitCommaList(*value);
}

Result<void> SetListenIPs(const std::vector<std::string>& ips) {
    {
        std::lock_guard guard(postfixFilesLock());
        // The lock covers only the postconf edit, so the restart does not hold other main.cf
        // editors back.
        if (auto set = runDirect({"postconf", "-e", "inet_interfaces = " + joinOr(ips, "all")}); !set) return set;
    }
    return runDirect({"systemctl", "restart", "postfix"});
}

}  // namespace postfix

namespace dovecot {

std::vector<std::string> GetListenIPs() {
    auto output = settingOutput({"doveconf", "listen"});
    if (!output) return {};
    auto value = settingValue(*output);
    if (!value) return {};
    // Both wildcard spellings read back as {"*"}; "*, ::" is not caught here and splits into two
    // entries.
    if (*value == "*" || *value == "::") return {"*"};
    return splitCommaList(*value);
}

Result<void> SetListenIPs(const std::vector<std::string>& ips) {
    {
        // Two in-place writes at once could leave a mix of both texts in the file.
        static std::mutex writeLock;
        std::lock_guard guard(writeLock);
        // The whole file becomes this one line, so an empty list yields "listen = *".
        if (auto written = writeInPlace(kDovecotListenPath, "listen = " + joinOr(ips, "*") + "\n", 0644); !written)
            return written;
    }
    return runDirect({"systemctl", "restart", "dovecot"});
}

}  // namespace dovecot

}  // namespace twql::mailconf
