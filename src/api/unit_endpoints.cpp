/*
 * Shared endpoint bodies. Both run one ops call for the given unit and write its result as JSON.
 * Any failure answers 500 with the tool's error message.
 */
#include "api/unit_endpoints.h"

namespace twql::api {

void serviceControl(http::Context& c, ops::UnitAction action, std::string_view unit) {
    auto done = ops::controlUnit(action, unit);
    if (!done) return c.res.error(500, done.error().message);
    c.res.message(200, *done);
}

void serviceLogs(http::Context& c, std::string_view unit) {
    // Gets both whether "lines" was sent and its text, and returns the count to read.
    int lines = ops::journalLineCount(c.req.hasQuery("lines"), c.req.queryValue("lines"));
    auto logs = ops::unitJournal(unit, lines);
    if (!logs) return c.res.error(500, logs.error().message);
    Json out;
    out["logs"] = std::move(*logs);
    c.res.json(200, out);
}

}  // namespace twql::api
