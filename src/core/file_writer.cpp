#include "core/file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/host_path.h"
#include "core/fd.h"

namespace twql {

namespace {

std::unexpected<Error> fileError(std::string_view op, std::string_view path, int err) {
    return failf("{} {}: {}", op, path, errnoText(err));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string randomSuffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Uniqueness, not secrecy, is what the name needs; O_EXCL guards the rest.
        static std::atomic<unsigned> counter{0};
        return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
    }
    std::string text;
    for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

// Opens the directory that holds the target, refusing a symbolic link in its place:
// the temporary file, the rename and the directory sync all work from this handle.
Result<int> openParent(std::string_view targetLogical, std::string_view parentLogical) {
    std::string real = hostPath(parentLogical).string();
    int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(real.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return failf("write {}: directory {} is a symbolic link", targetLogical, parentLogical);
    return fileError("write", targetLogical, err);
}

}  // namespace

Result<void> checkSingleLine(std::string_view key, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return failf("{}: value contains a line break or NUL byte", key);
    return {};
}

Result<void> makeDirs(std::string_view logicalPath, mode_t mode) {
    std::string logical(logicalPath);
    while (logical.size() > 1 && logical.back() == '/') logical.pop_back();
    // Every prefix ending before a "/" and the whole path, shortest first.
    for (size_t end = logical.find('/', 1);; end = logical.find('/', end + 1)) {
        std::string prefix = logical.substr(0, end);
        if (!prefix.empty() && prefix != "/") {
            std::string real = hostPath(prefix).string();
            struct stat st {};
            if (::stat(real.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return fileError("mkdir", prefix, ENOTDIR);
            } else if (::mkdir(real.c_str(), mode) == 0) {
                // mkdir's mode passes through the umask; the caller asked for this mode exactly.
                if (::chmod(real.c_str(), mode) != 0) return fileError("chmod", prefix, errno);
            } else if (errno != EEXIST) {
                return fileError("mkdir", prefix, errno);
            } else if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return fileError("mkdir", prefix, ENOTDIR);  // lost a race to something else
            }
        }
        if (end == std::string::npos) break;
    }
    return {};
}

Result<void> writeFileAtomic(std::string_view logicalPath, std::string_view content, const WriteOptions& options) {
    size_t slash = logicalPath.rfind('/');
    std::string parent = slash == std::string_view::npos ? std::string(".")
                         : slash == 0                    ? std::string("/")
                                                         : std::string(logicalPath.substr(0, slash));
    std::string base(slash == std::string_view::npos ? logicalPath : logicalPath.substr(slash + 1));
    if (base.empty() || base == "." || base == "..") return failf("write {}: not a file name", logicalPath);

    if (options.createParents && parent != "/" && parent != ".")
        if (auto made = makeDirs(parent, options.parentMode); !made) return made;

    auto dirFd = openParent(logicalPath, parent);
    if (!dirFd) return std::unexpected(dirFd.error());
    Fd dir{*dirFd};

    mode_t mode = options.mode;
    uid_t uid = options.uid ? *options.uid : static_cast<uid_t>(-1);
    gid_t gid = options.gid ? *options.gid : static_cast<gid_t>(-1);
    if (options.keepExistingOwnerAndMode) {
        struct stat st {};
        if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
            uid = st.st_uid;
            gid = st.st_gid;
        }
    }

    // A fresh name each time: a stale file or a symlink planted at a fixed name can be
    // neither truncated nor followed, and two writers never share a temporary file. The
    // leading dot keeps it out of globs such as Dovecot's conf.d/*.conf.
    std::string tmp;
    Fd file;
    for (int attempt = 0; attempt < 32 && !file; ++attempt) {
        tmp = fmt::format(".{}.twql-tmp-{}", base, randomSuffix());
        file.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) return fileError("write", logicalPath, errno);
    }
    if (!file) return fileError("write", logicalPath, EEXIST);

    auto abandon = [&](std::string_view op, int err) {
        file.reset();
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return fileError(op, logicalPath, err);
    };
    // Owner first: a change of owner clears set-id bits that the mode may ask for.
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(file.get(), uid, gid) != 0)
        return abandon("chown", errno);
    if (::fchmod(file.get(), mode) != 0) return abandon("chmod", errno);
    if (!writeAll(file.get(), content)) return abandon("write", errno);
    if (::fsync(file.get()) != 0) return abandon("sync", errno);
    if (::close(file.release()) != 0) return abandon("write", errno);
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), base.c_str()) != 0) return abandon("rename", errno);
    // The rename is durable only once the directory is; EINVAL: a file system without it.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return fileError("sync directory of", logicalPath, errno);
    return {};
}

}  // namespace twql
