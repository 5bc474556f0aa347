// One connection against the test server: parameters and getters, error forms, single-row
// and count helpers, prepared statements, transactions, deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/error_codes.h"
#include "db/pg_error.h"
#include "db/transaction.h"
#include "support/test_database.h"

using namespace std::chrono_literals;
using twql::Deadline;
using namespace twql::db;

namespace {

class ConnectionTest : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        auto opened = Connection::open(dbUrl(), Deadline::after(10s));
        ASSERT_TRUE(opened) << opened.error().message;
        conn.emplace(std::move(*opened));
        ASSERT_TRUE(conn->execScript("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT UNIQUE, n INT)"));
    }
    void TearDown() override {
        conn.reset();
        DatabaseTest::TearDown();
    }
    std::optional<Connection> conn;
};

TEST_F(ConnectionTest, ParametersTravelAsTextAndReadBack) {
    Params p;
    p.text("h\xC3\xA9llo 'quoted' \\ $1")
        .int64(std::numeric_limits<std::int64_t>::min())
        .int32(-5)
        .boolean(true)
        .float64(0.1)
        .null()
        .nullable(std::optional<std::int64_t>{})
        .nullable(std::optional<std::string>{"x"})
        .nullable(std::optional<bool>{false})
        .float64(std::numeric_limits<double>::infinity())
        .nullable(std::optional<int>{7});
    auto r = conn->exec(
        "SELECT $1::text AS s, $2::bigint AS big, $3::int AS small, $4::boolean AS yes, $5::float8 AS f, "
        "$6::text AS nothing, $7::bigint AS no_big, $8::text AS x, $9::boolean AS no, $10::float8 AS inf, "
        "$11::int AS seven",
        p);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->rows(), 1);
    EXPECT_EQ(r->cols(), 11);
    EXPECT_EQ(r->text(0, "s"), "h\xC3\xA9llo 'quoted' \\ $1");
    EXPECT_EQ(r->int64(0, "big"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r->int32(0, "small"), -5);
    EXPECT_TRUE(r->boolean(0, "yes"));
    EXPECT_DOUBLE_EQ(r->float64(0, "f"), 0.1);
    EXPECT_TRUE(r->isNull(0, "nothing"));
    EXPECT_EQ(r->textOpt(0, "nothing"), std::nullopt);
    EXPECT_EQ(r->int64Opt(0, "no_big"), std::nullopt);
    EXPECT_EQ(r->text(0, "x"), "x");
    EXPECT_EQ(r->booleanOpt(0, "no"), std::optional<bool>(false));
    EXPECT_TRUE(std::isinf(r->float64(0, "inf")));
    EXPECT_EQ(r->int32(0, "seven"), 7);
}

TEST_F(ConnectionTest, NulByteInAParameterIsRefusedNotTruncated) {
    using namespace std::string_view_literals;
    auto r = conn->exec("INSERT INTO t (name) VALUES ($1)", Params().text("alice\0evil"sv));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "parameter $1 contains a NUL byte");
    ASSERT_TRUE(conn->prepare("ins", "INSERT INTO t (name) VALUES ($1)"));
    EXPECT_FALSE(conn->execPrepared("ins", Params().text("x\0"sv)));
    auto count = conn->queryRow("SELECT count(*) FROM t");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->int64(0, 0), 0);
}

TEST_F(ConnectionTest, GettersOnNullsAndUnknownColumns) {
    auto r = conn->exec("SELECT NULL::int AS a, 'NaN'::float8 AS b, '-Infinity'::real AS c, 2.5::real AS d");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->column("a"), 0);
    EXPECT_EQ(r->column("d"), 3);
    EXPECT_EQ(r->column("missing"), -1);
    EXPECT_EQ(r->columnName(1), "b");
    EXPECT_EQ(r->int32(0, "a"), 0);  // NULL reads as zero through the plain getter
    EXPECT_EQ(r->int32Opt(0, "a"), std::nullopt);
    EXPECT_TRUE(std::isnan(r->float64(0, "b")));
    EXPECT_EQ(r->float64(0, "c"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(r->float64(0, "d"), 2.5);
    EXPECT_TRUE(r->isNull(0, "missing"));
    EXPECT_EQ(r->text(0, "missing"), "");
    EXPECT_TRUE(r->isNull(5, 0));  // row out of range
}

TEST_F(ConnectionTest, ServerErrorsCarryTheirSqlstate) {
    struct Case {
        const char* sql;
        const char* message;
        const char* code;
    } cases[] = {
        {"INSERT INTO t (name) VALUES ('a')",
         "ERROR: duplicate key value violates unique constraint \"t_name_key\" (SQLSTATE 23505)", "23505"},
        {"SELEC 1", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)", "42601"},
        {"SELECT * FROM nowhere", "ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)", "42P01"},
        {"SELECT 1/0", "ERROR: division by zero (SQLSTATE 22012)", "22012"},
    };
    ASSERT_TRUE(conn->exec("INSERT INTO t (name) VALUES ('a')"));
    for (const auto& c : cases) {
        auto r = conn->exec(c.sql);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().code, c.code);
    }
    EXPECT_FALSE(conn->isBroken());  // server errors leave the session usable
    EXPECT_TRUE(conn->exec("SELECT 1"));
}

TEST_F(ConnectionTest, SingleRowAndCountHelpers) {
    ASSERT_TRUE(conn->execScript("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 1), ('c', 2)"));
    auto none = conn->queryRow("SELECT id FROM t WHERE name = $1", Params().text("zz"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no rows in result set");
    EXPECT_EQ(none.error().code, "no_rows");
    EXPECT_TRUE(isNoRows(none.error()));

    auto one = conn->queryRow("SELECT n FROM t WHERE name = $1", Params().text("c"));
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->int32(0, 0), 2);

    auto changed = conn->execCount("UPDATE t SET n = n + 1 WHERE n = $1", Params().int32(1));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 2);
    auto deleted = conn->execCount("DELETE FROM t WHERE name = 'nobody'");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 0);
    auto inserted = conn->exec("INSERT INTO t (name) VALUES ('d') RETURNING id");
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->affectedRows(), 1);
    EXPECT_EQ(inserted->rows(), 1);
}

TEST_F(ConnectionTest, PreparedStatementsAreRememberedPerConnection) {
    EXPECT_FALSE(conn->isPrepared("count_n"));
    ASSERT_TRUE(conn->prepare("count_n", "SELECT count(*) FROM t WHERE n = $1"));
    EXPECT_TRUE(conn->isPrepared("count_n"));
    EXPECT_TRUE(conn->prepare("count_n", "SELECT count(*) FROM t WHERE n = $1"));  // already there: no-op
    ASSERT_TRUE(conn->execScript("INSERT INTO t (name, n) VALUES ('a', 4), ('b', 4)"));
    auto r = conn->execPrepared("count_n", Params().int32(4));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->int64(0, 0), 2);

    auto unknown = conn->execPrepared("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "26000");
    auto bad = conn->prepare("bad", "SELEC");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(conn->isPrepared("bad"));
}

TEST_F(ConnectionTest, TransactionsCommitOrRollBack) {
    {
        auto tx = Transaction::begin(*conn);
        ASSERT_TRUE(tx) << tx.error().message;
        ASSERT_TRUE(tx->connection().exec("INSERT INTO t (name) VALUES ('kept')"));
        ASSERT_TRUE(tx->commit());
        EXPECT_FALSE(tx->commit());  // over already
    }
    {
        auto tx = Transaction::begin(*conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->connection().exec("INSERT INTO t (name) VALUES ('dropped')"));
        EXPECT_TRUE(conn->inTransaction());
    }  // rolled back here
    EXPECT_FALSE(conn->inTransaction());
    {
        // A failed statement aborts the block: the server turns COMMIT into ROLLBACK.
        auto tx = Transaction::begin(*conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->connection().exec("INSERT INTO t (name) VALUES ('aborted')"));
        EXPECT_FALSE(tx->connection().exec("SELECT 1/0"));
        auto committed = tx->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().message, "commit unexpectedly resulted in rollback");
    }
    auto names = conn->exec("SELECT string_agg(name, ',' ORDER BY name) FROM t");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->text(0, 0), "kept");
    EXPECT_FALSE(conn->isBroken());
}

TEST_F(ConnectionTest, DeadlineCancelsTheStatementAndKeepsTheSession) {
    int pid = conn->backendPid();
    auto start = std::chrono::steady_clock::now();
    auto r = conn->exec("SELECT pg_sleep(5)", {}, Deadline::after(200ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "context deadline exceeded");
    EXPECT_EQ(r.error().code, "deadline");
    EXPECT_LT(took, 3s) << "the statement was not cancelled";
    ASSERT_FALSE(conn->isBroken());
    EXPECT_EQ(conn->backendPid(), pid);
    auto again = conn->exec("SELECT 41 + 1");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->int32(0, 0), 42);
}

TEST_F(ConnectionTest, ExpiredDeadlineSendsNothing) {
    auto r = conn->exec("INSERT INTO t (name) VALUES ('never')", {}, Deadline::after(-1s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "deadline");
    auto count = conn->queryRow("SELECT count(*) FROM t");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->int64(0, 0), 0);
}

TEST_F(ConnectionTest, ScriptsRunSeveralStatements) {
    auto r = conn->execScript("INSERT INTO t (name) VALUES ('x'); INSERT INTO t (name) VALUES ('y'); SELECT count(*) FROM t");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->int64(0, 0), 2);
    auto failed = conn->execScript("INSERT INTO t (name) VALUES ('z'); SELECT 1/0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "22012");
}

TEST_F(ConnectionTest, TerminatedSessionReportsTheServersReasonAndIsBroken) {
    auto other = Connection::open(dbUrl(), Deadline::after(10s));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("SELECT pg_terminate_backend($1)", Params().int32(conn->backendPid())));
    auto r = conn->exec("SELECT 1", {}, Deadline::after(10s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(conn->isBroken());
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    auto after = conn->exec("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "connection is closed");
}

// A listener that never answers: the handshake hangs until the deadline ends it.
TEST(ConnectionOpen, DeadlineEndsASilentHandshake) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string url = "postgresql://u@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/db";

    auto start = std::chrono::steady_clock::now();
    auto conn = Connection::open(url, Deadline::after(300ms));
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "context deadline exceeded");
    EXPECT_EQ(conn.error().code, "deadline");
    EXPECT_LT(took, 3s);
}

TEST(ConnectionOpen, RefusedConnectionTextFitsOneLine) {
    auto conn = Connection::open("postgresql://u@127.0.0.1:1/db", Deadline::after(10s));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message,
              "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on "
              "that host and accepting TCP/IP connections?");
}

TEST(FoldMessage, OneLogLine) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},
        {"  plain text \n", "plain text"},
        {"first line\n\tsecond line\n", "first line second line"},
        {"a\r\n\r\nb", "a b"},
        {"FATAL:  database \"x\" does not exist\n", "FATAL:  database \"x\" does not exist"},
        {"tab\there", "tab here"},
    };
    for (const auto& c : cases) EXPECT_EQ(foldMessage(c.in), c.want) << c.in;
}

}  // namespace
