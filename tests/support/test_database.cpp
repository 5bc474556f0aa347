/*
 * Gives each test its own PostgreSQL database on the server named by TWQL_TEST_PG_URL. SetUp
 * creates a uniquely named database over a short-lived admin connection and sets its time zone
 * when one is configured. pool() and schemaPool() open a single pool on that database the first
 * time they are called. TearDown closes the pool and then force-drops the database. The time-zone
 * setting is one process-wide string that is read at each SetUp.
 */
#include "support/test_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/schema.h"

namespace twql::test {

namespace {

// Each admin connect and each statement gets its own 30-second deadline.
constexpr auto kAdminLimit = std::chrono::seconds(30);

// Opens a fresh connection to the server URL for a single statement, used for CREATE, ALTER and
// DROP DATABASE, none of which run through the test database's pool.
Result<void> runAdmin(const std::string& serverUrl, const std::string& sql) {
    auto conn = db::Connection::open(serverUrl, Deadline::after(kAdminLimit));
    if (!conn) return std::unexpected(conn.error());
    auto done = conn->exec(sql, {}, Deadline::after(kAdminLimit));
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

namespace {
// A function-local static exists before its first use, whatever order statics are initialised in.
std::string& testDatabaseTimeZone() {
    static std::string zone;
    return zone;
}
}  // namespace

void setTestDatabaseTimeZone(std::string zone) { testDatabaseTimeZone() = std::move(zone); }

std::string testServerUrl() {
    const char* url = std::getenv("TWQL_TEST_PG_URL");
    return url != nullptr ? url : "";
}

std::string urlWithDatabase(std::string_view url, std::string_view database) {
    size_t scheme = url.find("://");
    // Without a scheme the string is taken as keyword/value form and a dbname pair is appended,
    // e.g. host=h becomes host=h dbname=x.
    if (scheme == std::string_view::npos) return fmt::format("{} dbname={}", url, database);
    size_t authorityEnd = url.find_first_of("/?", scheme + 3);
    if (authorityEnd == std::string_view::npos) return fmt::format("{}/{}", url, database);
    size_t query = url.find('?', authorityEnd);
    std::string_view rest = query == std::string_view::npos ? std::string_view{} : url.substr(query);
    return fmt::format("{}/{}{}", url.substr(0, authorityEnd), database, rest);
}

void DatabaseTest::SetUp() {
    serverUrl_ = testServerUrl();
    if (serverUrl_.empty())
        GTEST_FAIL() << "TWQL_TEST_PG_URL is not set: these tests need a PostgreSQL server, e.g. "
                        "TWQL_TEST_PG_URL=postgresql://postgres@127.0.0.1:55432/postgres";
    // The pid plus a counter keeps names apart across tests in one process and across parallel
    // test processes, e.g. twql_test_4242_0, twql_test_4242_1.
    static std::atomic<int> counter{0};
    dbName_ = fmt::format("twql_test_{}_{}", ::getpid(), counter++);
    auto created = runAdmin(serverUrl_, fmt::format("CREATE DATABASE {}", dbName_));
    if (!created) {
        // Clearing dbName_ before failing tells TearDown there is no database to drop.
        std::string name = std::exchange(dbName_, {});
        GTEST_FAIL() << "create test database " << name << " on TWQL_TEST_PG_URL: " << created.error().message;
    }
    dbUrl_ = urlWithDatabase(serverUrl_, dbName_);
    if (!testDatabaseTimeZone().empty()) {
        auto zoned = runAdmin(serverUrl_, fmt::format("ALTER DATABASE {} SET timezone TO '{}'", dbName_,
                                                      testDatabaseTimeZone()));
        if (!zoned) GTEST_FAIL() << "set the time zone of " << dbName_ << ": " << zoned.error().message;
    }
}

void DatabaseTest::TearDown() {
    // Closing and releasing the pool first ends the test's own sessions, and FORCE ends any others
    // still attached to the database.
    if (pool_) pool_->close();
    pool_.reset();
    if (dbName_.empty()) return;
    auto dropped = runAdmin(serverUrl_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", dbName_));
    EXPECT_TRUE(dropped) << "drop test database " << dbName_ << ": " << dropped.error().message;
}

std::shared_ptr<db::Pool> DatabaseTest::pool() {
    if (!pool_) {
        auto created = db::Pool::create(dbUrl_);
        // On failure pool_ stays empty, so callers get a null pointer and the next call tries
        // again.
        if (!created) ADD_FAILURE() << "pool on " << dbName_ << ": " << created.error().message;
        else pool_ = *created;
    }
    return pool_;
}

std::shared_ptr<db::Pool> DatabaseTest::schemaPool() {
    auto p = pool();
    if (!p) return p;
    // InitializeSchema runs on every call, and a failure is recorded while the pool is still
    // returned.
    auto done = db::InitializeSchema(*p);
    if (!done) ADD_FAILURE() << "InitializeSchema: " << done.error().message;
    return p;
}

void DatabaseTest::execSql(std::string_view sql) {
    auto p = pool();
    if (!p) return;
    auto conn = p->acquire();
    if (!conn) {
        ADD_FAILURE() << "acquire: " << conn.error().message;
        return;
    }
    auto done = (*conn)->execScript(sql);
    if (!done) ADD_FAILURE() << "SQL failed: " << done.error().message << "\n" << sql;
}

}  // namespace twql::test
