#include "mailconf/in_place_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/host_path.h"

namespace twql::mailconf {

namespace {

std::string reason(int err) {
    const char* desc = ::strerrordesc_np(err);
    std::string text = desc ? desc : fmt::format("errno {}", err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::unexpected<Error> fileError(std::string_view op, std::string_view path, int err) {
    return failf("{} {}: {}", op, path, reason(err));
}

Result<void> writeAllAndClose(int fd, std::string_view path, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fileError("write", path, err);
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return fileError("close", path, errno);
    return {};
}

}  // namespace

Result<std::string> readWholeFile(std::string_view logicalPath) {
    int fd = ::open(hostPath(logicalPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", logicalPath, errno);
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fileError("read", logicalPath, err);
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<void> writeInPlace(std::string_view logicalPath, std::string_view text, mode_t mode) {
    int fd = ::open(hostPath(logicalPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fileError("open", logicalPath, errno);
    return writeAllAndClose(fd, logicalPath, text);
}

Result<void> appendToExisting(std::string_view logicalPath, std::string_view text) {
    int fd = ::open(hostPath(logicalPath).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fileError("open", logicalPath, errno);
    return writeAllAndClose(fd, logicalPath, text);
}

}  // namespace twql::mailconf
