// A transaction block on one connection: BEGIN on creation, COMMIT on commit(), ROLLBACK
// when it ends without a commit. A connection whose rollback fails is closed, so the pool
// never hands out a session stuck inside a transaction.
#pragma once

#include "core/deadline.h"
#include "core/error.h"
#include "db/connection.h"

namespace twql::db {

class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, Deadline deadline = Deadline::none());

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Connection& connection() { return *conn_; }
    Connection* operator->() { return conn_; }

    // After either call the transaction is over; a second call fails.
    Result<void> commit(Deadline deadline = Deadline::none());
    Result<void> rollback(Deadline deadline = Deadline::none());

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
    bool open_ = true;
};

}  // namespace twql::db
