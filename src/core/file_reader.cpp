/*
 * Opens a logical path, mapped through hostPath, read-only and close-on-exec, and reads it to end
 * of file in 16 KiB chunks. readRegularFile also opens with O_NOFOLLOW and O_NONBLOCK, then checks
 * the opened descriptor with fstat before reading.
 */
#include "core/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/file_writer.h"
#include "core/host_path.h"

namespace twql {

namespace {

Result<Fd> openForReading(std::string_view logicalPath, int extraFlags) {
    Fd fd(::open(hostPath(logicalPath).c_str(), O_RDONLY | O_CLOEXEC | extraFlags));
    if (!fd) {
        // errno is saved before formatting can change it; the "ENOENT" code lets a caller treat a
        // missing file apart.
        int err = errno;
        return fail(fmt::format("open {}: {}", logicalPath, errnoText(err)), err == ENOENT ? "ENOENT" : "");
    }
    return fd;
}

Result<std::string> readToEnd(const Fd& fd, std::string_view logicalPath) {
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            return failf("read {}: {}", logicalPath, errnoText(errno));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

}  // namespace

Result<std::string> readWholeFile(std::string_view logicalPath) {
    auto fd = openForReading(logicalPath, 0);
    if (!fd) return std::unexpected(fd.error());
    return readToEnd(*fd, logicalPath);
}

Result<std::string> readRegularFile(std::string_view logicalPath) {
    // O_NONBLOCK: a FIFO planted in the file's place must not block the open.
    auto fd = openForReading(logicalPath, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    // fstat on the descriptor, not the path, so the file checked is the one read; a failing fstat
    // is reported as not a regular file as well.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return failf("open {}: not a regular file", logicalPath);
    return readToEnd(*fd, logicalPath);
}

}  // namespace twql
