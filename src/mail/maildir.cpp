#include "mail/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/clean_path.h"
#include "core/fd.h"
#include "core/file_writer.h"
#include "core/host_path.h"

namespace twql::mail {

namespace {

std::shared_mutex baseMu;  // guards baseDir
std::string baseDir(kDefaultBaseDir);

// One path element, so base/name can never leave the base directory.
Result<void> singleElement(std::string_view what, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
        return failf("invalid {}: must be a single path element", what);
    return {};
}

std::string join(std::string_view a, std::string_view b) {
    return cleanPath(std::string(a) + "/" + std::string(b));
}
std::string join(std::string_view a, std::string_view b, std::string_view c) {
    return cleanPath(std::string(a) + "/" + std::string(b) + "/" + std::string(c));
}

// The base directory itself (links in the operator's own path are followed). With
// createMode, it is made first with its missing parents (errors name the level that
// failed). Other errors read "<op> <label>: …", label being the path the caller works on;
// code "ENOENT" when the base is missing.
Result<Fd> openBase(const std::string& logical, std::optional<mode_t> createMode, std::string_view op,
                           const std::string& label) {
    if (createMode)
        if (auto made = makeDirs(logical, *createMode); !made) return std::unexpected(made.error());
    int fd = ::open(hostPath(logical).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return fail(fmt::format("{} {}: {}", op, label, errnoText(err)), err == ENOENT ? "ENOENT" : "");
    }
    return Fd(fd);
}

// The directory `name` inside `parent`, never through a symbolic link: the levels below
// the base belong to the mail user, who could plant a link to anywhere (we run as root).
// Code "ENOENT" when it is missing.
Result<Fd> openChild(const Fd& parent, std::string_view name, std::string_view op,
                            const std::string& logical) {
    std::string child(name);
    int fd = ::openat(parent.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // Linux reports a link as "not a directory" when O_DIRECTORY is asked for; say what it is.
        struct stat st {};
        if (err == ENOTDIR && ::fstatat(parent.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        return fail(fmt::format("{} {}: {}", op, logical, errnoText(err)), err == ENOENT ? "ENOENT" : "");
    }
    return Fd(fd);
}

// mkdirat, then the handle of what is there: a link or a file in its place is refused.
Result<Fd> makeChild(const Fd& parent, std::string_view name, mode_t mode, const std::string& logical) {
    if (::mkdirat(parent.get(), std::string(name).c_str(), mode) != 0 && errno != EEXIST)
        return failf("mkdir {}: {}", logical, errnoText(errno));
    return openChild(parent, name, "mkdir", logical);
}

// The owner change on the handle itself, so it lands on the directory just checked;
// repeated when a signal interrupts it.
Result<void> chownVmail(const Fd& dir, const std::string& logical) {
    int rc;
    do rc = ::fchown(dir.get(), kVmailUID, kVmailGID);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return failf("chown {}: {}", logical, errnoText(errno));
    return {};
}

// Removes `name` inside `parent` with everything below it, walking handles and never
// following a link: a link is removed itself, never what it points to. Iterative, so a
// deep tree planted by the mail user cannot exhaust the stack. Missing is success.
Result<void> removeTree(const Fd& parent, const std::string& name, const std::string& logical) {
    auto failed = [&](int err) { return failf("remove {}: {}", logical, errnoText(err)); };
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>{} : failed(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
        return {};
    }

    struct Level {
        DIR* dir;
        std::string name;  // its name in the level above
    };
    std::vector<Level> levels;
    auto closeAll = [&] {
        for (auto& level : levels) ::closedir(level.dir);
        levels.clear();
    };
    auto descend = [&](int parentFd, const std::string& child) -> int {
        int fd = ::openat(parentFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            int err = errno;
            ::close(fd);
            return err;
        }
        levels.push_back({dir, child});
        return 0;
    };
    // Not a directory (any more): a link or a file that took its place; removed itself.
    auto unlinkEntry = [&](int parentFd, const std::string& child) -> int {
        if (::unlinkat(parentFd, child.c_str(), 0) != 0 && errno != ENOENT) return errno;
        return 0;
    };

    if (int err = descend(parent.get(), name); err != 0) {
        if (err == ENOENT) return {};
        if (err != ELOOP && err != ENOTDIR) return failed(err);
        if (int e = unlinkEntry(parent.get(), name); e != 0) return failed(e);
        return {};
    }
    while (!levels.empty()) {
        Level& top = levels.back();
        int topFd = ::dirfd(top.dir);
        errno = 0;
        const dirent* entry = ::readdir(top.dir);
        if (entry == nullptr) {
            if (errno != 0) {
                int err = errno;
                closeAll();
                return failed(err);
            }
            std::string done = std::move(top.name);
            ::closedir(top.dir);
            levels.pop_back();
            int above = levels.empty() ? parent.get() : ::dirfd(levels.back().dir);
            if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                int err = errno;
                closeAll();
                return failed(err);
            }
            continue;
        }
        std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat cst {};
            isDir = ::fstatat(topFd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
        }
        int err = 0;
        if (isDir) {
            err = descend(topFd, child);
            if (err == ELOOP || err == ENOTDIR) err = unlinkEntry(topFd, child);
            else if (err == ENOENT) err = 0;
        } else {
            err = unlinkEntry(topFd, child);
        }
        if (err != 0) {
            closeAll();
            return failed(err);
        }
    }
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
    auto baseDir = openBase(base, 0750, "mkdir", dir);
    if (!baseDir) return failWrapped("failed to create domain dir", baseDir.error());
    auto made = makeChild(*baseDir, domain, 0750, dir);
    if (!made) return failWrapped("failed to create domain dir", made.error());
    if (auto owned = chownVmail(*made, dir); !owned) return failWrapped("failed to chown domain", owned.error());
    return {};
}

Result<void> CreateMaildir(std::string_view domain, std::string_view user) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    if (auto ok = singleElement("mailbox name", user); !ok) return ok;
    std::string domainPath = join(base, domain);
    std::string root = join(base, domain, user);
    auto createFailed = [](const std::string& dir, const Error& cause) {
        return failWrapped("failed to create " + dir, cause);
    };
    // Creating the mailbox directory may first make the levels above it; their failures
    // are reported for the mailbox directory, as a mkdir -p of it would.
    auto baseDir = openBase(base, 0700, "mkdir", root);
    if (!baseDir) return createFailed(root, baseDir.error());
    auto domainDir = makeChild(*baseDir, domain, 0700, root);
    if (!domainDir) return createFailed(root, domainDir.error());
    auto mailboxDir = makeChild(*domainDir, user, 0700, root);
    if (!mailboxDir) return createFailed(root, mailboxDir.error());
    if (auto owned = chownVmail(*mailboxDir, root); !owned) return failWrapped("failed to chown " + root, owned.error());
    for (std::string_view sub : {"cur", "new", "tmp"}) {
        std::string dir = join(root, sub);
        auto made = makeChild(*mailboxDir, sub, 0700, dir);
        if (!made) return createFailed(dir, made.error());
        if (auto owned = chownVmail(*made, dir); !owned) return failWrapped("failed to chown " + dir, owned.error());
    }
    if (auto owned = chownVmail(*domainDir, domainPath); !owned)
        return failWrapped("failed to chown domain", owned.error());
    return {};
}

Result<void> DeleteDomainDir(std::string_view domain) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    std::string dir = join(base, domain);
    auto baseDir = openBase(base, std::nullopt, "remove", dir);
    if (!baseDir) return baseDir.error().code == "ENOENT" ? Result<void>{} : std::unexpected(baseDir.error());
    return removeTree(*baseDir, std::string(domain), dir);
}

Result<void> DeleteMaildir(std::string_view domain, std::string_view user) {
    std::string base = BaseDir();
    if (auto ok = singleElement("domain name", domain); !ok) return ok;
    if (auto ok = singleElement("mailbox name", user); !ok) return ok;
    std::string dir = join(base, domain, user);
    auto baseDir = openBase(base, std::nullopt, "remove", dir);
    if (!baseDir) return baseDir.error().code == "ENOENT" ? Result<void>{} : std::unexpected(baseDir.error());
    // A link in place of the domain directory is refused, not followed into another tree.
    auto domainDir = openChild(*baseDir, domain, "remove", dir);
    if (!domainDir) return domainDir.error().code == "ENOENT" ? Result<void>{} : std::unexpected(domainDir.error());
    return removeTree(*domainDir, std::string(user), dir);
}

}  // namespace twql::mail
