/*
 * Hands out lines straight from one growable buffer. Each call first looks for a newline in bytes
 * not yet searched, then compacts and grows the buffer, and only then reads from the socket. The
 * returned view points into the buffer, so the memmove and resize of the next call invalidate it.
 */
#include "policy/line_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace twql::policy {

namespace {

constexpr std::size_t kInitialBuffer = 4096;

}  // namespace

LineReader::Status LineReader::next(std::string_view& line, int* readBudget) {
    for (;;) {
        const char* base = buf_.data();
        // Only bytes after start_ + scanned_ are searched, so a line arriving in many small reads
        // is not rescanned from its start each time.
        if (const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
            std::size_t at = static_cast<const char*>(nl) - base;
            std::size_t len = at - start_;
            if (len > 0 && base[at - 1] == '\r') --len;
            line = std::string_view(base + start_, len);
            start_ = at + 1;
            scanned_ = 0;
            return Status::Line;
        }
        // Once every byte is consumed, a grown buffer is freed. The resize below then starts again
        // at kInitialBuffer, because 0 doubled is clamped up to it.
        if (start_ == end_ && buf_.size() > kInitialBuffer) {
            // A long line has been read: drop the large buffer rather than keep it for the
            // life of the connection.
            std::string().swap(buf_);
            start_ = end_ = 0;
        }
        scanned_ = end_ - start_;
        // Unterminated bytes reaching kMaxLine end the reading. Because the buffer never exceeds
        // kMaxLine, any smaller remainder still leaves room to read after compaction.
        if (scanned_ >= kMaxLine) return Status::TooLong;

        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // Growth doubles 4096 → 8192 → … → 65536. An empty buffer at the first call gets 4096
        // here.
        if (end_ == buf_.size()) buf_.resize(std::clamp(buf_.size() * 2, kInitialBuffer, kMaxLine));

        // The budget is checked only after buffered complete lines have been handed out, and each
        // read consumes one unit.
        if (readBudget != nullptr && (*readBudget)-- <= 0) return Status::Again;
        ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::Again;
        // n == 0 (the peer closed) and every other read error end the connection.
        return Status::End;
    }
}

}  // namespace twql::policy
