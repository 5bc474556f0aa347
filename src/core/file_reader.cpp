#include "core/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_writer.h"
#include "core/host_path.h"

namespace twql {

Result<std::string> readWholeFile(std::string_view logicalPath) {
    int fd = ::open(hostPath(logicalPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return fail(fmt::format("open {}: {}", logicalPath, errnoText(err)), err == ENOENT ? "ENOENT" : "");
    }
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failf("read {}: {}", logicalPath, errnoText(err));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace twql
