// Errors as values: every operation that can fail returns Result<T>. An Error carries the
// operator-facing text (wrapped with context on its way up) and, where a caller must tell
// causes apart, a short machine code (a SQLSTATE, "not_found", "deadline", ...).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace twql {

struct Error {
    std::string message;
    std::string code;  // empty unless a caller needs to classify the error

    const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
    return std::unexpected(Error{std::move(message), std::move(code)});
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...), {}});
}

// "context: cause", keeping the cause's code.
inline Error wrap(std::string_view context, Error cause) {
    cause.message = fmt::format("{}: {}", context, cause.message);
    return cause;
}

inline std::unexpected<Error> failWrapped(std::string_view context, Error cause) {
    return std::unexpected(wrap(context, std::move(cause)));
}

// Text of the deadline error, shared by every operation that honours a deadline.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

}  // namespace twql
