// Every request carries a deadline for its work (pool waits and statements included), so
// a stalled database answers an error in bounded time instead of holding the request's
// thread. Lookups that fail tell "no such row" apart from a failing database.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "http/router.h"

namespace twql::api {

// Enough for any ordinary request; work that is large by nature (a restore) sets a longer
// one in its handler.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Backup export and restore of 100k mailboxes, and database work after a certbot run.
inline constexpr std::chrono::minutes kLargeRequestTimeout{5};

// Middleware: c.req.deadline = now + timeout.
http::Handler requestDeadline(std::chrono::steady_clock::duration timeout);

// Answers a failed lookup: `status` with `notFoundText` when there was no such row, 500
// with the error's text when the database failed.
void answerLookupFailure(http::Context& c, const Error& e, int status, std::string_view notFoundText);

// Writes "<what>: <error>" to standard error when a result nobody answers with failed.
void logIfFailed(std::string_view what, const Result<void>& result);

}  // namespace twql::api
