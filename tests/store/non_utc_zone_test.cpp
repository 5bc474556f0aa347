// This suite runs against databases whose sessions keep local time in Asia/Kolkata
// (+05:30), where the zone-less TIMESTAMP columns hold readings that are not UTC. Every
// time the stores answer must still be the true instant.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/pool_ref.h"
#include "policy/policy_store.h"
#include "store/alias_store.h"
#include "store/audit_store.h"
#include "store/config_store.h"
#include "store/domain_store.h"
#include "store/mailbox_store.h"
#include "store/timestamps.h"
#include "support/store_test.h"

using twql::Deadline;
using namespace twql::store;

namespace {

// Asia/Kolkata keeps +05:30 all year. A time misread as UTC would therefore be 19800 seconds off,
// far beyond the 60-second tolerance used below.
constexpr const char* kZone = "Asia/Kolkata";

// Set before any test runs: every database of this suite gets the zone.
const bool zoneSet = [] {
    // The immediately invoked lambda lets a function call run at namespace scope. The returned
    // flag is asserted in the first test.
    twql::test::setTestDatabaseTimeZone(kZone);
    return true;
}();

// Seconds between an RFC 3339 UTC text ("...Z") and now.
long long secondsFromNow(const std::string& rfc3339) {
    std::tm tm{};
    int consumed = 0;
    // Reads only the date and the whole seconds, so any fraction is ignored. Text that does not
    // end in 'Z' or lacks the six fields gives 2^40 seconds, which fails every tolerance check.
    if (rfc3339.empty() || rfc3339.back() != 'Z' ||
        std::sscanf(rfc3339.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return 1LL << 40;
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // timegm reads the fields as UTC. A result near 0 means the text is now; a Kolkata reading
    // taken for UTC would give about +19800.
    return static_cast<long long>(::timegm(&tm)) - static_cast<long long>(now);
}

class NonUtcZone : public twql::test::StoreTest {};

// Confirms the zone reached the pool's sessions. Without that, the other tests would pass in UTC
// without testing anything.
TEST_F(NonUtcZone, SessionsReallyRunInTheZone) {
    ASSERT_TRUE(zoneSet);
    auto shown = pool()->queryRow("SHOW TimeZone");
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->text(0, 0), kZone);
}

// Writes through each store, saving the three settings records unchanged so their updated_at is
// written during the test. It then gathers every time the stores return, both from creation and
// from listing.
TEST_F(NonUtcZone, EveryStoredTimeIsTheTrueInstant) {
    Deadline d = Deadline::none();
    auto domain = DomainStore(ref).Create(d, "example.org", "");
    ASSERT_TRUE(domain) << domain.error().message;
    Mailbox m;
    m.DomainID = domain->ID;
    m.Username = "alice";
    m.Password = "x";
    m.Active = true;
    auto mailbox = MailboxStore(ref).Create(d, m);
    ASSERT_TRUE(mailbox) << mailbox.error().message;
    auto alias = AliasStore(ref).Create(d, domain->ID, "info@example.org", "alice@example.org");
    ASSERT_TRUE(alias) << alias.error().message;
    ASSERT_TRUE(AuditStore(ref).Insert(d, "admin", "POST", "/api/v1/domains", 201, "127.0.0.1"));
    ConfigStore settings(ref);
    auto global = settings.GetGlobal(d);
    ASSERT_TRUE(global) << global.error().message;
    ASSERT_TRUE(settings.UpdateGlobal(d, *global));
    ASSERT_TRUE(settings.UpdateDomainDefaults(d, *settings.GetDomainDefaults(d)));
    ASSERT_TRUE(settings.UpdateMailboxDefaults(d, *settings.GetMailboxDefaults(d)));

    auto domains = DomainStore(ref).List(d);
    auto mailboxes = MailboxStore(ref).List(d);
    auto aliases = AliasStore(ref).List(d);
    auto audit = AuditStore(ref).List(d, 10);
    // Each list has a single row, so front() is the record just written.
    ASSERT_TRUE(domains && mailboxes && aliases && audit);
    ASSERT_EQ(domains->size(), 1u);
    ASSERT_EQ(mailboxes->size(), 1u);
    ASSERT_EQ(aliases->size(), 1u);
    ASSERT_EQ(audit->size(), 1u);

    struct Named {
        const char* what;
        std::string time;
    } times[] = {
        {"domain as created", domain->CreatedAt},
        {"domain as listed", domains->front().CreatedAt},
        {"mailbox as created", mailbox->CreatedAt},
        {"mailbox as listed", mailboxes->front().CreatedAt},
        {"alias as created", alias->CreatedAt},
        {"alias as listed", aliases->front().CreatedAt},
        {"audit entry", audit->front().timestamp},
        {"global settings", settings.GetGlobal(d)->updated_at.rfc3339},
        {"domain defaults", settings.GetDomainDefaults(d)->updated_at.rfc3339},
        {"mailbox defaults", settings.GetMailboxDefaults(d)->updated_at.rfc3339},
    };
    // Each time must lie within 60 seconds of now. One shifted by the zone would be 5.5 hours out.
    for (const auto& t : times) EXPECT_LE(std::llabs(secondsFromNow(t.time)), 60) << t.what << ": " << t.time;
}

// The send counters keep the database server's day; the listing shows midnight of that
// day in the server's zone as a true instant.
TEST_F(NonUtcZone, SendRateListingShowsMidnightOfTheServersDay) {
    // Stores a send count for the server's current date. The server itself then gives that date
    // and its midnight in UTC, so the expected value follows the server's clock, not the test
    // machine's.
    auto domain = DomainStore(ref).Create(Deadline::none(), "example.org", "");
    ASSERT_TRUE(domain);
    Mailbox m;
    m.DomainID = domain->ID;
    m.Username = "alice";
    m.Password = "x";
    auto mailbox = MailboxStore(ref).Create(Deadline::none(), m);
    ASSERT_TRUE(mailbox);
    execSql(fmt::format("INSERT INTO send_rate_log (mailbox_id, send_date, send_count) VALUES ({}, CURRENT_DATE, 3)",
                        mailbox->ID));
    auto today = pool()->queryRow("SELECT to_char(CURRENT_DATE, 'YYYY-MM-DD'), "
                                  "to_char((CURRENT_DATE::timestamptz) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    ASSERT_TRUE(today) << today.error().message;

    auto logs = twql::policy::Store(ref).ListRateLogs(Deadline::none());
    ASSERT_TRUE(logs) << logs.error().message;
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ(logs->front().SendDate, today->text(0, 1)) << "server's day " << today->text(0, 0);
    // Midnight at +05:30 is 18:30 UTC on the day before: 00:00 minus 5 h 30 min.
    EXPECT_EQ(today->text(0, 1).substr(11), "18:30:00Z");
}

}  // namespace
