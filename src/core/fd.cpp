/*
 * Moving and replacing an owned descriptor: the old one is closed before another is held.
 */
#include "core/fd.h"

#include <unistd.h>

namespace twql {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace twql
