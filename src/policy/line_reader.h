// Reads newline-ended lines from a socket for the policy server: a carriage return before
// the newline is dropped, and a line longer than kMaxLine (newline included) ends the
// reading. The buffer is allocated at the first read, grows only for long lines and is
// given back once a long line has been consumed, so an idle connection stays small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace twql::policy {

class LineReader {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    enum class Status {
        Line,     // `line` holds the next line, valid until the next call
        End,      // end of input or a read error
        TooLong,  // no newline within kMaxLine bytes
        Again,    // non-blocking socket: no complete line until more arrives
    };

    explicit LineReader(int fd) : fd_(fd) {}

    // With `readBudget`, at most that many reads from the socket (counted down); when it
    // is spent, Again, with every complete line already buffered handed out first.
    Status next(std::string_view& line, int* readBudget = nullptr);

private:
    int fd_;
    std::string buf_;
    std::size_t start_ = 0;    // first unread byte
    std::size_t end_ = 0;      // one past the last received byte
    std::size_t scanned_ = 0;  // bytes from start_ already searched for a newline
};

}  // namespace twql::policy
