// A policy server on a loopback port over a fresh test database with the schema, a clock
// the test can move forward, and helpers to add domains and mailboxes with overrides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool_ref.h"
#include "policy/daemon.h"
#include "policy_client.h"
#include "support/test_database.h"

namespace twql::test {

// Starts a daemon on 127.0.0.1 with an ephemeral port; returns the port.
int startDaemon(policy::Daemon& daemon);

class PolicyServerTest : public DatabaseTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The mailbox's id. `set` is an SQL SET list of mailbox overrides ("max_send_per_day = 2").
    int64_t addMailbox(std::string_view local, std::string_view domain, std::string_view set = {});
    void setDomainActive(std::string_view domain, bool active);
    int64_t sendCountToday(int64_t mailboxId);

    void advanceClock(std::chrono::seconds by) { clockOffset_ += by.count(); }

    std::shared_ptr<db::PoolRef> poolRef_;
    std::unique_ptr<policy::Daemon> daemon_;
    int port_ = 0;

private:
    std::atomic<long long> clockOffset_{0};  // seconds added to the steady clock
};

}  // namespace twql::test
