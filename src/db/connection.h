// One PostgreSQL session over libpq, driven without blocking so that every step honours a
// Deadline: connecting, sending, waiting for the answer. On expiry a running statement is
// cancelled on the server and the call answers kDeadlineExceeded. Not thread-safe: one
// user at a time (the pool hands each connection to one holder).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/error.h"
#include "db/params.h"
#include "db/query_result.h"
#include "db/time_zone.h"

struct pg_conn;

namespace twql::db {

class Connection {
public:
    // Opens a session. `connString` is a libpq URL ("postgresql://...") or keyword/value
    // string. A connect_timeout given in it shortens the deadline.
    static Result<Connection> open(const std::string& connString, Deadline deadline = Deadline::none());

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // One statement with $1.. parameters (extended protocol: no multi-statement strings).
    Result<QueryResult> exec(std::string_view sql, const Params& params = {},
                             Deadline deadline = Deadline::none());

    // Exactly the first row is wanted: no row gives Error{kNoRowsText, kNoRowsCode}.
    // Further rows are ignored.
    Result<QueryResult> queryRow(std::string_view sql, const Params& params = {},
                                 Deadline deadline = Deadline::none());

    // Rows changed by an INSERT/UPDATE/DELETE.
    Result<std::int64_t> execCount(std::string_view sql, const Params& params = {},
                                   Deadline deadline = Deadline::none());

    // Several statements separated by ";" without parameters (simple protocol); the
    // result of the last one.
    Result<QueryResult> execScript(std::string_view sql, Deadline deadline = Deadline::none());

    // `COPY table (columns) FROM STDIN` fed with `rows`, in COPY's text format (one line per
    // row, tab-separated, \N for NULL). The server's error names the failing line.
    Result<void> copyIn(std::string_view sql, std::string_view rows, Deadline deadline = Deadline::none());

    // Server-side prepared statements, remembered per connection.
    Result<void> prepare(const std::string& name, std::string_view sql, Deadline deadline = Deadline::none());
    bool isPrepared(const std::string& name) const { return prepared_.contains(name); }
    Result<QueryResult> execPrepared(const std::string& name, const Params& params = {},
                                     Deadline deadline = Deadline::none());

    // Closed, libpq saw the server go away, or the server announced it is ending the
    // session (FATAL). A broken connection never recovers.
    bool isBroken() const;

    // Cheap liveness probe of an idle connection: reads whatever the server sent without
    // waiting (a restart's termination notice, end of stream) and reports isBroken().
    bool probeBroken();

    // True when a transaction block is open (or failed and not yet rolled back).
    bool inTransaction() const;

    void close();

    std::chrono::steady_clock::time_point createdAt() const { return createdAt_; }
    int backendPid() const;

private:
    explicit Connection(pg_conn* conn);

    // Waits until the statement just sent is answered; cancels it on expiry.
    Result<QueryResult> awaitResult(Deadline deadline);
    // Waits until libpq holds the next result, reading the server's answer as it comes. A
    // lost server fails with `firstError` when one was already seen, else with its own.
    Result<void> awaitNotBusy(Deadline deadline, std::optional<Error>& firstError);
    Result<void> flushOutput(Deadline deadline);
    // Waits until the socket is readable (and writable too when asked). false on expiry.
    Result<bool> waitSocket(bool forWrite, Deadline deadline);
    // After a deadline: asks the server to stop the statement and drains its answer
    // within a short grace; a session that cannot be brought back to idle is closed, and
    // so is one whose cancel request is still on its way (it would stop a later
    // statement of whoever uses the session next).
    void cancelAndDrain();

    // Written by libpq's notice callback, so it lives at an address that survives moves.
    struct SessionState {
        bool serverEnded = false;
    };
    static void receiveNotice(void* state, const struct pg_result* notice);
    // The zone the server reports for this session (it reports every change).
    std::shared_ptr<const TimeZone> sessionZone();

    pg_conn* conn_ = nullptr;
    std::unique_ptr<SessionState> state_;
    std::set<std::string> prepared_;
    std::string zoneName_;
    std::shared_ptr<const TimeZone> zone_;
    std::chrono::steady_clock::time_point createdAt_;
};

}  // namespace twql::db
