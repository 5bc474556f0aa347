// An owned file descriptor: closed when its owner goes, whatever way out is taken. Every
// descriptor the process opens and keeps past one statement is held in one.
#pragma once

#include <utility>

namespace twql {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held, if any, and takes fd in its place.
    void reset(int fd = -1);
    // Hands the descriptor over (to a caller that closes it itself and checks the result).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace twql
