/*
 * Reads and writes small files by logical path. Each path is mapped through hostPath, and errors
 * are reported under the logical name by sysError. readStateFile and writeStateFileInPlace use
 * plain open, read and write loops that retry on EINTR. replaceStateFile writes a temporary
 * sibling, fsyncs and closes it, then renames it over the target, and it removes the temporary on
 * every failure after opening it. existingModeOr lets a caller carry a file's permission bits over
 * to its replacement.
 */
#include "security/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/host_path.h"

namespace twql::security {

namespace {

std::unexpected<Error> sysError(std::string_view op, std::string_view what, int err) {
    // Only ENOENT gets a code; any other errno survives only in the message text.
    return std::unexpected(
        Error{fmt::format("{} {}: {}", op, what, std::strerror(err)), err == ENOENT ? "ENOENT" : std::string()});
}

// Writes all of data; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
    // write may take fewer bytes than asked, so the offset advances by what was written until all
    // is out; EINTR retries the same chunk.
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string parentOf(std::string_view logicalPath) {
    // A path without a slash has "." as its parent. Example: "/etc/x/f.json" gives "/etc/x".
    size_t slash = logicalPath.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(logicalPath.substr(0, slash));
}

}  // namespace

Result<std::string> readStateFile(std::string_view logicalPath) {
    std::string real = hostPath(logicalPath).string();
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", logicalPath, errno);
    std::string content;
    char buffer[16384];
    while (true) {
        // Reads in 16 KiB chunks until read returns 0 at end of file; EINTR restarts the read with
        // nothing lost.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int err = errno;
            ::close(fd);
            return sysError("read", logicalPath, err);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<void> writeStateFileInPlace(std::string_view logicalPath, std::string_view content, mode_t createMode) {
    std::string real = hostPath(logicalPath).string();
    // createMode applies only when O_CREAT makes the file; an existing file keeps its mode and
    // owner and is emptied by O_TRUNC before the write.
    int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
    if (fd < 0) return sysError("open", logicalPath, errno);
    if (!writeAll(fd, content)) {
        int err = errno;
        ::close(fd);
        return sysError("write", logicalPath, err);
    }
    // close can report a deferred write error, so its result is checked.
    if (::close(fd) != 0) return sysError("close", logicalPath, errno);
    return {};
}

Result<void> replaceStateFile(std::string_view logicalPath, std::string_view content, mode_t mode,
                              std::string_view tmpName) {
    // The temporary file lives in the target's own directory, so the rename stays within one
    // filesystem and replaces the target in one step.
    std::string dirLogical = parentOf(logicalPath);
    std::filesystem::path dir = hostPath(dirLogical);
    std::string target = hostPath(logicalPath).string();

    std::string tmpLogical, tmpReal;
    int fd = -1;
    if (!tmpName.empty()) {
        tmpLogical = fmt::format("{}/{}", dirLogical, tmpName);
        tmpReal = (dir / std::string(tmpName)).string();
        fd = ::open(tmpReal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } else {
        // base is the target's file name: the logical path minus the parent and its slash.
        // Example: "/etc/a/f.json" gives the template "/etc/a/.f.json.XXXXXX", whose Xs mkostemp
        // fills in place.
        std::string base(logicalPath.substr(dirLogical.size() + 1));
        tmpLogical = fmt::format("{}/.{}.XXXXXX", dirLogical, base);
        tmpReal = (dir / ("." + base + ".XXXXXX")).string();
        fd = ::mkostemp(tmpReal.data(), O_CLOEXEC);
        // The logical name is rebuilt with the generated suffix, so errors name the actual
        // temporary file.
        if (fd >= 0) tmpLogical = fmt::format("{}/{}", dirLogical, std::filesystem::path(tmpReal).filename().string());
    }
    if (fd < 0) return sysError("open", tmpLogical, errno);
    // O_CREAT keeps the mode of a temporary file left behind, and mkostemp makes 0600.
    ::fchmod(fd, mode);

    // Closes and removes the temporary file, so a failed write or sync leaves the target
    // untouched.
    auto abandon = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmpReal.c_str());
        return sysError(op, tmpLogical, err);
    };
    if (!writeAll(fd, content)) return abandon("write", errno);
    if (::fsync(fd) != 0) return abandon("sync", errno);
    // After close fails the descriptor is released anyway, so only the unlink remains.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpReal.c_str());
        return sysError("close", tmpLogical, err);
    }
    // A failed rename leaves the old target in place, and the message names both paths.
    if (::rename(tmpReal.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpReal.c_str());
        return std::unexpected(Error{fmt::format("rename {} {}: {}", tmpLogical, logicalPath, std::strerror(err)), {}});
    }
    return {};
}

mode_t existingModeOr(std::string_view logicalPath, mode_t fallback) {
    struct stat st {};
    if (::stat(hostPath(logicalPath).c_str(), &st) != 0) return fallback;
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file-type
    // bits.
    return st.st_mode & 07777;
}

}  // namespace twql::security
