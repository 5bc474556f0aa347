#include "db/transaction.h"

#include <chrono>
#include <utility>

#include "core/config.h"

namespace twql::db {

namespace {
// A rollback from a destructor has no caller deadline; it must not hang a request forever.
constexpr auto kImplicitRollbackLimit = std::chrono::seconds(5);
}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, Deadline deadline) {
    auto begun = conn.exec("BEGIN", {}, deadline);
    if (!begun) {
        // A BEGIN cut short may still have opened the block on the server.
        if (conn.inTransaction()) conn.close();
        return std::unexpected(begun.error());
    }
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    // A session left inside the block is closed by its pool rather than reused.
    if (!open_) return;
    if (auto done = rollback(Deadline::after(kImplicitRollbackLimit)); !done)
        stderrLine("rollback: " + done.error().message);
}

Result<void> Transaction::commit(Deadline deadline) {
    if (!open_) return fail("transaction already finished");
    open_ = false;
    auto done = conn_->exec("COMMIT", {}, deadline);
    if (!done) {
        if (conn_->inTransaction()) conn_->close();
        return std::unexpected(done.error());
    }
    // The server answers COMMIT of a failed block with success and the tag ROLLBACK.
    if (done->commandTag() == "ROLLBACK") return fail("commit unexpectedly resulted in rollback");
    return {};
}

Result<void> Transaction::rollback(Deadline deadline) {
    if (!open_) return fail("transaction already finished");
    open_ = false;
    auto done = conn_->exec("ROLLBACK", {}, deadline);
    if (!done || conn_->inTransaction()) conn_->close();
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace twql::db
