#include "mail/maildir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "core/host_path.h"

namespace twql::mail {

namespace {

std::shared_mutex baseMu;  // guards baseDir
std::string baseDir(kDefaultBaseDir);

// The system's text in the lower-case form the other errors of this product use.
std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// One path element, so base/name can never leave the base directory.
Result<void> singleElement(std::string_view what, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
        return failf("invalid {}: must be a single path element", what);
    return {};
}

// Lexical clean of a slash-separated path: repeated separators and "." elements dropped,
// ".." folded into its parent (at the root it stays at the root).
std::string cleanPath(std::string_view path) {
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
    return cleanPath(std::string(a) + "/" + std::string(b));
}
std::string join(std::string_view a, std::string_view b, std::string_view c) {
    return cleanPath(std::string(a) + "/" + std::string(b) + "/" + std::string(c));
}

// mkdir -p with `mode` for every directory it creates; an existing directory is success.
// `logical` names the path in errors.
Result<void> mkdirAll(const std::string& logical, mode_t mode) {
    std::filesystem::path target = hostPath(logical);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return failf("mkdir {}: {}", logical, errnoText(ENOTDIR));
    }
    std::filesystem::path partial;
    for (const auto& element : target) {
        partial /= element;
        if (::mkdir(partial.c_str(), mode) == 0) continue;
        int err = errno;
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return failf("mkdir {}: {}", logical, errnoText(err));
    }
    return {};
}

// A plain chown (follows symbolic links), repeated when a signal interrupts it.
Result<void> chownVmail(const std::string& logical) {
    std::filesystem::path target = hostPath(logical);
    int rc;
    do rc = ::chown(target.c_str(), kVmailUID, kVmailGID);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return failf("chown {}: {}", logical, errnoText(errno));
    return {};
}

Result<void> removeAll(const std::string& logical) {
    std::error_code ec;
    std::filesystem::remove_all(hostPath(logical), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return failf("remove {}: {}", logical, errnoText(ec.value()));
    return {};
}

}  // namespace

void SetBaseDir(std::string_view dir) {
    if (dir.empty()) return;
    std::unique_lock lock(baseMu);
    baseDir = std::string(dir);
}

std::string BaseDir() {
    std::shared_lock lock(baseMu);
    return baseDir;
}

Result<void> CreateDomainDir(std::string_view domain) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    std::string dir = join(base, domain);
    if (auto made = mkdirAll(dir, 0750); !made) return failWrapped("failed to create domain dir", made.error());
    if (auto owned = chownVmail(dir); !owned) return failWrapped("failed to chown domain", owned.error());
    return {};
}

Result<void> CreateMaildir(std::string_view domain, std::string_view user) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    if (auto ok = singleElement("mailbox name", user); !ok) return ok;
    std::string root = join(base, domain, user);
    for (const std::string& dir : {root, join(root, "cur"), join(root, "new"), join(root, "tmp")}) {
        if (auto made = mkdirAll(dir, 0700); !made) return failWrapped("failed to create " + dir, made.error());
        if (auto owned = chownVmail(dir); !owned) return failWrapped("failed to chown " + dir, owned.error());
    }
    if (auto owned = chownVmail(join(base, domain)); !owned)
        return failWrapped("failed to chown domain", owned.error());
    return {};
}

Result<void> DeleteDomainDir(std::string_view domain) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    return removeAll(join(base, domain));
}

Result<void> DeleteMaildir(std::string_view domain, std::string_view user) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    if (auto ok = singleElement("mailbox name", user); !ok) return ok;
    return removeAll(join(base, domain, user));
}

}  // namespace twql::mail
