#include "db/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <libpq-fe.h>

#include "db/pg_error.h"

namespace twql::db {

namespace {

// How long a cancelled statement may take to answer before its session is given up.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

// Waits for the connection's socket. true: ready (or in error: libpq will say which);
// false: the deadline passed.
Result<bool> waitFor(PGconn* conn, short events, Deadline deadline) {
    int fd = PQsocket(conn);
    if (fd < 0) return fail("connection has no socket");
    for (;;) {
        pollfd pfd{fd, events, 0};
        int n = ::poll(&pfd, 1, deadline.pollTimeoutMs());
        if (n > 0) return true;
        if (n == 0) {
            if (deadline.expired()) return false;
            continue;  // poll's rounding woke us a little early
        }
        if (errno == EINTR) continue;
        return failf("poll: {}", std::strerror(errno));
    }
}

Deadline connectTimeoutDeadline(PGconn* conn) {
    Deadline none = Deadline::none();
    PQconninfoOption* options = PQconninfo(conn);
    if (options == nullptr) return none;
    Deadline result = none;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
        int seconds = std::atoi(o->val);
        if (seconds > 0) result = Deadline::after(std::chrono::seconds(seconds));
    }
    PQconninfoFree(options);
    return result;
}

// PQcancel opens its own connection to the server and may block on an unreachable host;
// it runs on a helper thread that owns the cancel object, and we wait only until `until`.
// false when the request may still reach the server later.
bool requestCancel(PGconn* conn, Deadline until) {
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) return true;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto send = [cancel, done] {
        char errbuf[256];
        PQcancel(cancel, errbuf, sizeof errbuf);
        PQfreeCancel(cancel);
        done->set_value();
    };
    try {
        std::thread(send).detach();
    } catch (const std::system_error&) {
        send();
        return true;
    }
    if (auto when = until.when()) return finished.wait_until(*when) == std::future_status::ready;
    finished.wait();
    return true;
}

// libpq sends parameters as C strings: a NUL byte would cut the value short without a word.
// PostgreSQL text cannot hold NUL, so refuse the value instead of storing a shortened one.
Result<void> checkParams(const Params& params) {
    const auto& values = params.values();
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i] && values[i]->find('\0') != std::string::npos)
            return failf("parameter ${} contains a NUL byte", i + 1);
    return {};
}

struct ResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

}  // namespace

Result<Connection> Connection::open(const std::string& connString, Deadline deadline) {
    if (deadline.expired()) return std::unexpected(deadlineError());
    const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {connString.c_str(), "tarnwell-quayline", nullptr};
    PGconn* raw = PQconnectStartParams(keywords, values, 1);
    if (raw == nullptr) return fail("out of memory starting a connection");
    Connection conn(raw);
    if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(connectionError(raw));
    deadline = deadline.min(connectTimeoutDeadline(raw));

    // libpq's protocol: behave as if the last poll had asked to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return std::unexpected(connectionError(raw));
        auto ready = waitFor(raw, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(deadlineError());
        state = PQconnectPoll(raw);
    }
    // Sends must never block the caller past its deadline.
    if (PQsetnonblocking(raw, 1) != 0) return std::unexpected(connectionError(raw));
    conn.sessionZone();
    return conn;
}

Connection::Connection(pg_conn* conn)
    : conn_(conn), state_(std::make_unique<SessionState>()), createdAt_(std::chrono::steady_clock::now()) {
    PQsetNoticeReceiver(conn_, receiveNotice, state_.get());
}

// Notices are not printed (libpq's default writes them to standard error). One matters: an
// error that arrives while the session is idle reaches us here, and FATAL means the server
// is ending the session (shutdown, restart, terminated backend) before it closes the socket.
void Connection::receiveNotice(void* state, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0))
        static_cast<SessionState*>(state)->serverEnded = true;
}

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      state_(std::move(other.state_)),
      prepared_(std::move(other.prepared_)),
      zoneName_(std::move(other.zoneName_)),
      zone_(std::move(other.zone_)),
      createdAt_(other.createdAt_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        conn_ = std::exchange(other.conn_, nullptr);
        state_ = std::move(other.state_);
        prepared_ = std::move(other.prepared_);
        zoneName_ = std::move(other.zoneName_);
        zone_ = std::move(other.zone_);
        createdAt_ = other.createdAt_;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
}

bool Connection::isBroken() const {
    return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD || state_->serverEnded;
}

bool Connection::probeBroken() {
    if (isBroken()) return true;
    // Reads only what has already arrived (poll with no wait); an idle session is sent
    // nothing unless the server is ending it or reports a setting change. Bounded, so a
    // chatty server cannot hold us here.
    for (int round = 0; round < 8; ++round) {
        pollfd pfd{PQsocket(conn_), POLLIN, 0};
        if (pfd.fd < 0 || ::poll(&pfd, 1, 0) <= 0) break;
        if (PQconsumeInput(conn_) == 0) return true;  // end of stream: the server is gone
        (void)PQisBusy(conn_);                         // parses it; a FATAL notice marks the end
        if (isBroken()) return true;
    }
    return isBroken();
}

bool Connection::inTransaction() const {
    if (conn_ == nullptr) return false;
    PGTransactionStatusType s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

int Connection::backendPid() const { return conn_ != nullptr ? PQbackendPID(conn_) : 0; }

Result<QueryResult> Connection::exec(std::string_view sql, const Params& params, Deadline deadline) {
    if (deadline.expired()) return std::unexpected(deadlineError());
    if (isBroken()) return fail("connection is closed");
    if (auto checked = checkParams(params); !checked) return std::unexpected(checked.error());
    std::string text(sql);
    std::vector<const char*> values = params.pointers();
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0)
        return std::unexpected(connectionError(conn_));
    return awaitResult(deadline);
}

Result<QueryResult> Connection::queryRow(std::string_view sql, const Params& params, Deadline deadline) {
    auto result = exec(sql, params, deadline);
    if (result && result->rows() == 0) return fail(std::string(kNoRowsText), std::string(kNoRowsCode));
    return result;
}

Result<std::int64_t> Connection::execCount(std::string_view sql, const Params& params, Deadline deadline) {
    auto result = exec(sql, params, deadline);
    if (!result) return std::unexpected(result.error());
    return result->affectedRows();
}

Result<QueryResult> Connection::execScript(std::string_view sql, Deadline deadline) {
    if (deadline.expired()) return std::unexpected(deadlineError());
    if (isBroken()) return fail("connection is closed");
    std::string text(sql);
    if (PQsendQuery(conn_, text.c_str()) == 0) return std::unexpected(connectionError(conn_));
    return awaitResult(deadline);
}

Result<void> Connection::prepare(const std::string& name, std::string_view sql, Deadline deadline) {
    if (isPrepared(name)) return {};
    if (deadline.expired()) return std::unexpected(deadlineError());
    if (isBroken()) return fail("connection is closed");
    std::string text(sql);
    if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0)
        return std::unexpected(connectionError(conn_));
    auto result = awaitResult(deadline);
    // 42P05 (already exists): an earlier prepare under this name that we gave up waiting
    // for went through after all.
    if (!result && result.error().code != "42P05") return std::unexpected(result.error());
    prepared_.insert(name);
    return {};
}

Result<QueryResult> Connection::execPrepared(const std::string& name, const Params& params, Deadline deadline) {
    if (deadline.expired()) return std::unexpected(deadlineError());
    if (isBroken()) return fail("connection is closed");
    if (auto checked = checkParams(params); !checked) return std::unexpected(checked.error());
    std::vector<const char*> values = params.pointers();
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                            0) == 0)
        return std::unexpected(connectionError(conn_));
    return awaitResult(deadline);
}

Result<void> Connection::flushOutput(Deadline deadline) {
    for (;;) {
        int pending = PQflush(conn_);
        if (pending == 0) return {};
        if (pending < 0) return std::unexpected(connectionError(conn_));
        // The server may be blocked writing to us: read while we wait to write.
        auto ready = waitFor(conn_, POLLIN | POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(deadlineError());
        if (PQconsumeInput(conn_) == 0) return std::unexpected(connectionError(conn_));
    }
}

Result<QueryResult> Connection::awaitResult(Deadline deadline) {
    if (auto flushed = flushOutput(deadline); !flushed) {
        if (isDeadline(flushed.error())) cancelAndDrain();
        return std::unexpected(flushed.error());
    }
    ResultPtr last;
    std::optional<Error> firstError;
    for (;;) {
        if (auto ready = awaitNotBusy(deadline, firstError); !ready) return std::unexpected(ready.error());
        ResultPtr r(PQgetResult(conn_));
        if (!r) break;
        switch (PQresultStatus(r.get())) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
            case PGRES_SINGLE_TUPLE:
                last = std::move(r);
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                // Only copyIn speaks COPY; a statement that starts one here leaves the
                // session stuck in it, so end it.
                close();
                return fail("COPY is not supported");
            default:
                if (!firstError) firstError = resultError(r.get(), conn_);
                break;
        }
    }
    if (firstError) return std::unexpected(*firstError);
    return QueryResult(last.release(), sessionZone());
}

Result<void> Connection::awaitNotBusy(Deadline deadline, std::optional<Error>& firstError) {
    while (PQisBusy(conn_) != 0) {
        auto ready = waitFor(conn_, POLLIN, deadline);
        if (!ready) {
            close();
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            cancelAndDrain();
            return std::unexpected(deadlineError());
        }
        if (PQconsumeInput(conn_) == 0) {
            // Lost the server. libpq may still hand over what it said last (a restart's
            // "terminating connection" error), which names the cause better.
            Error lost = connectionError(conn_);
            while (PQisBusy(conn_) == 0) {
                ResultPtr r(PQgetResult(conn_));
                if (!r) break;
                ExecStatusType s = PQresultStatus(r.get());
                if (s == PGRES_FATAL_ERROR && !firstError) firstError = resultError(r.get(), conn_);
            }
            return std::unexpected(firstError ? *firstError : lost);
        }
    }
    return {};
}

Result<void> Connection::copyIn(std::string_view sql, std::string_view rows, Deadline deadline) {
    if (deadline.expired()) return std::unexpected(deadlineError());
    if (isBroken()) return fail("connection is closed");
    std::string text(sql);
    if (PQsendQuery(conn_, text.c_str()) == 0) return std::unexpected(connectionError(conn_));
    if (auto flushed = flushOutput(deadline); !flushed) {
        if (isDeadline(flushed.error())) cancelAndDrain();
        return std::unexpected(flushed.error());
    }
    std::optional<Error> refused;
    if (auto ready = awaitNotBusy(deadline, refused); !ready) return std::unexpected(ready.error());
    {
        ResultPtr started(PQgetResult(conn_));
        if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
            // The statement failed before any row (no such table or column): the rest of
            // its answer is read as any other.
            if (started) refused = resultError(started.get(), conn_);
            auto rest = awaitResult(deadline);
            if (refused) return std::unexpected(*refused);
            if (!rest) return std::unexpected(rest.error());
            return fail("COPY did not start");
        }
    }
    // Sent in pieces; libpq queues what the socket does not take at once.
    constexpr size_t kPiece = 256 * 1024;
    for (size_t at = 0; at < rows.size();) {
        size_t n = std::min(kPiece, rows.size() - at);
        int sent = PQputCopyData(conn_, rows.data() + at, static_cast<int>(n));
        if (sent < 0) return std::unexpected(connectionError(conn_));
        if (sent == 1) at += n;
        if (auto flushed = flushOutput(deadline); !flushed) {
            if (isDeadline(flushed.error())) cancelAndDrain();
            return std::unexpected(flushed.error());
        }
    }
    for (;;) {
        int ended = PQputCopyEnd(conn_, nullptr);
        if (ended < 0) return std::unexpected(connectionError(conn_));
        if (ended == 1) break;
        if (auto flushed = flushOutput(deadline); !flushed) {
            if (isDeadline(flushed.error())) cancelAndDrain();
            return std::unexpected(flushed.error());
        }
    }
    auto done = awaitResult(deadline);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::shared_ptr<const TimeZone> Connection::sessionZone() {
    const char* name = conn_ != nullptr ? PQparameterStatus(conn_, "TimeZone") : nullptr;
    if (name == nullptr) return zone_;
    if (!zone_ || zoneName_ != name) {
        zoneName_ = name;
        auto loaded = TimeZone::load(zoneName_);
        // An unknown zone reads as UTC, as before the session said otherwise.
        zone_ = loaded ? *loaded : TimeZone::utc();
        setDatabaseTimeZone(zone_);
    }
    return zone_;
}

void Connection::cancelAndDrain() {
    if (isBroken()) return;
    Deadline grace = Deadline::after(kCancelGrace);
    bool delivered = requestCancel(conn_, grace);
    // Bring the session back to idle so it can be used again: finish sending, then read
    // and discard the cancelled statement's answer.
    for (;;) {
        int pending = PQflush(conn_);
        if (pending < 0) return close();
        if (pending == 0 && PQisBusy(conn_) == 0) {
            ResultPtr r(PQgetResult(conn_));
            if (!r) {
                if (!delivered) close();
                return;
            }
            ExecStatusType s = PQresultStatus(r.get());
            if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) return close();
            continue;
        }
        auto ready = waitFor(conn_, pending == 1 ? (POLLIN | POLLOUT) : POLLIN, grace);
        if (!ready || !*ready || PQconsumeInput(conn_) == 0) return close();
    }
}

}  // namespace twql::db
