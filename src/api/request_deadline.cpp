/*
 * Installs a per-request deadline as middleware and offers two helpers: one answers a lookup error
 * as not-found or 500, the other logs failures that no response reports.
 */
#include "api/request_deadline.h"

#include "core/config.h"
#include "db/error_codes.h"

namespace twql::api {

http::Handler requestDeadline(std::chrono::steady_clock::duration timeout) {
    return [timeout](http::Context& c) {
        // The deadline is taken when this middleware runs, so the timeout counts from the start of
        // the chain, not from when the handler starts.
        c.req.deadline = Deadline::after(timeout);
        c.next();
    };
}

void answerLookupFailure(http::Context& c, const Error& e, int status, std::string_view notFoundText) {
    // Only a no-rows error gets the caller's status and text; any other failure is treated as the
    // database failing and answers 500.
    if (db::isNoRows(e)) return c.res.error(status, std::string(notFoundText));
    c.res.error(500, e.message);
}

void logIfFailed(std::string_view what, const Result<void>& result) {
    if (!result) stderrLine(std::string(what) + ": " + result.error().message);
}

}  // namespace twql::api
