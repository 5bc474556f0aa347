/*
 * Gives each policy-server test a daemon bound to an ephemeral loopback port over the schema pool
 * of the database test base. It also adds SQL helpers that seed domains and mailboxes and read
 * today's send counter. SetUp builds the pool reference and a daemon whose clock is the steady
 * clock shifted by clockOffset_, then starts it. TearDown destroys the daemon before the base
 * class tears the database down.
 */
#include "policy_fixture.h"

#include <fmt/format.h>

namespace twql::test {

int startDaemon(policy::Daemon& daemon) {
    auto bound = daemon.listen("127.0.0.1:0");
    if (!bound) {
        ADD_FAILURE() << bound.error().message;
        return 0;
    }
    daemon.start();
    return std::stoi(bound->substr(bound->rfind(':') + 1));
}

void PolicyServerTest::SetUp() {
    DatabaseTest::SetUp();
    // A fatal failure in the base setup leaves no database to build on, so the rest is skipped.
    if (HasFatalFailure()) return;
    auto pool = schemaPool();
    ASSERT_TRUE(pool);
    poolRef_ = std::make_shared<db::PoolRef>(dbUrl(), pool);
    policy::DaemonOptions options;
    // The offset is read atomically on each clock call, so advanceClock on the test thread takes
    // effect at the daemon's next reading without a restart.
    options.clock = [this] { return policy::SteadyClock::now() + std::chrono::seconds(clockOffset_.load()); };
    daemon_ = std::make_unique<policy::Daemon>(policy::Store(poolRef_), options);
    port_ = startDaemon(*daemon_);
    ASSERT_NE(port_, 0);
}

void PolicyServerTest::TearDown() {
    daemon_.reset();  // its connections go back to the pool before the pool closes
    DatabaseTest::TearDown();
}

int64_t PolicyServerTest::addMailbox(std::string_view local, std::string_view domain, std::string_view set) {
    // ON CONFLICT lets a second mailbox in the same domain reuse the existing domain row.
    execSql(fmt::format("INSERT INTO domains (name) VALUES ('{}') ON CONFLICT (name) DO NOTHING", domain));
    execSql(fmt::format(
        "INSERT INTO mailboxes (domain_id, username, password) SELECT id, '{}', 'x' FROM domains WHERE name = '{}'",
        local, domain));
    std::string where =
        fmt::format("username = '{}' AND domain_id = (SELECT id FROM domains WHERE name = '{}')", local, domain);
    // Overrides are applied by an UPDATE after the insert, so any column the caller names, e.g.
    // "active = false", replaces its default.
    if (!set.empty()) execSql(fmt::format("UPDATE mailboxes SET {} WHERE {}", set, where));
    auto r = pool()->queryRow(fmt::format("SELECT id FROM mailboxes WHERE {}", where));
    EXPECT_TRUE(r) << r.error().message;
    // Returns 0 when the row cannot be read, after recording a failure.
    return r ? r->int64(0, 0) : 0;
}

void PolicyServerTest::setDomainActive(std::string_view domain, bool active) {
    execSql(fmt::format("UPDATE domains SET active = {} WHERE name = '{}'", active, domain));
}

int64_t PolicyServerTest::sendCountToday(int64_t mailboxId) {
    auto r = pool()->exec(
        fmt::format("SELECT send_count FROM send_rate_log WHERE mailbox_id = {} AND send_date = CURRENT_DATE",
                    mailboxId));
    EXPECT_TRUE(r) << r.error().message;
    // No row for today means nothing has been counted yet, which reads as 0.
    return r && r->rows() > 0 ? r->int64(0, 0) : 0;
}

}  // namespace twql::test
