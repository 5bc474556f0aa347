// A fresh PostgreSQL database for each test, made on the server named by TWQL_TEST_PG_URL
// and dropped when the test ends. Tests derive from DatabaseTest; without the variable a
// test fails at once, saying how to set it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "db/pool.h"

namespace twql::test {

// The server's URL from TWQL_TEST_PG_URL, or empty.
std::string testServerUrl();

// The same connection string pointing at another database (URL or keyword/value form).
std::string urlWithDatabase(std::string_view url, std::string_view database);

// Every database that DatabaseTest makes from now on gets this default TimeZone (ALTER
// DATABASE … SET timezone), so a whole suite runs against a server whose sessions keep
// local time in that zone. Empty: the server's own default.
void setTestDatabaseTimeZone(std::string zone);

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& dbName() const { return dbName_; }
    const std::string& dbUrl() const { return dbUrl_; }

    // A pool on the test database, made on first use and closed at the end of the test.
    std::shared_ptr<db::Pool> pool();
    // The same pool with the product schema created.
    std::shared_ptr<db::Pool> schemaPool();

    // Runs SQL (several statements allowed) on the test database; a failure fails the test.
    void execSql(std::string_view sql);

private:
    std::string serverUrl_;
    std::string dbName_;
    std::string dbUrl_;
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace twql::test
