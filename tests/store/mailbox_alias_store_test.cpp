// The mailbox and alias stores against a real database: records read back, order, the
// not-found texts, and the database's own errors (unique, missing domain) passed through.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/alias_store.h"
#include "store/domain_store.h"
#include "db/error_codes.h"
#include "store/mailbox_store.h"
#include "db/pool_ref.h"
#include "support/store_test.h"

using twql::Deadline;
using twql::jsonText;
using namespace twql::db;
using namespace twql::store;

namespace {

// Fixture with one store of each kind. All three share the base's pool reference, so mailboxes and
// aliases can point at domains made in the same test.
class RecordStoreTest : public twql::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        domains = std::make_unique<DomainStore>(ref);
        mailboxes = std::make_unique<MailboxStore>(ref);
        aliases = std::make_unique<AliasStore>(ref);
    }
    // Creates a domain with no outgoing address and returns its id, or 0 after a recorded failure.
    int64_t domain(const std::string& name) {
        auto d = domains->Create(Deadline::none(), name, "");
        EXPECT_TRUE(d) << d.error().message;
        return d ? d->ID : 0;
    }
    // Builds an active mailbox whose stored credential contains the word secret plus the user
    // name. A test can then search serialised output for that word. The quota defaults to 0.
    Mailbox mailbox(int64_t domainID, const std::string& user, int64_t quota = 0) {
        Mailbox m;
        m.DomainID = domainID;
        m.Username = user;
        m.Password = "{BLF-CRYPT}$2b$10$secret-" + user;
        m.Quota = quota;
        m.Active = true;
        auto made = mailboxes->Create(Deadline::none(), m);
        EXPECT_TRUE(made) << user << ": " << made.error().message;
        return made ? *made : Mailbox{};
    }
    std::unique_ptr<DomainStore> domains;
    std::unique_ptr<MailboxStore> mailboxes;
    std::unique_ptr<AliasStore> aliases;
};

// Gives the error message, or a marker text on success, so an unexpected success fails any
// comparison with an expected error.
template <class T>
std::string errorOf(const twql::Result<T>& r) {
    return r ? std::string("(succeeded)") : r.error().message;
}

TEST_F(RecordStoreTest, MailboxReadsBackWithCredentialButSerialisesWithout) {
    int64_t d = domain("example.org");
    Mailbox made = mailbox(d, "alice", 5368709120);  // over 32 bits
    EXPECT_GT(made.ID, 0);
    EXPECT_EQ(made.CreatedAt.back(), 'Z');

    auto got = mailboxes->Get(Deadline::none(), made.ID);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->DomainID, d);
    EXPECT_EQ(got->Username, "alice");
    EXPECT_EQ(got->Password, "{BLF-CRYPT}$2b$10$secret-alice");
    // The value is equal only if it came back without narrowing. Cut to 32 bits, 5368709120 would
    // read as 1073741824.
    EXPECT_EQ(got->Quota, 5368709120);
    EXPECT_TRUE(got->Active);
    EXPECT_EQ(got->CreatedAt, made.CreatedAt);

    // The expected JSON has no password key. The search for the word secret also catches the
    // credential if it appears under any other key.
    std::string json = jsonText(toJson(*got));
    EXPECT_EQ(json, R"({"id":)" + std::to_string(made.ID) + R"(,"domain_id":)" + std::to_string(d) +
                        R"(,"username":"alice","quota":5368709120,"active":true,"created_at":")" + made.CreatedAt +
                        R"("})");
    EXPECT_EQ(json.find("secret"), std::string::npos);
}

// The later-sorting domain is made first, then mailboxes spread across both domains. The order
// amy, bob, zed holds only if List sorts by username and ignores the domain.
TEST_F(RecordStoreTest, MailboxListSortsByLocalPartAlone) {
    auto empty = mailboxes->List(Deadline::none());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    int64_t zDomain = domain("zzz.example");
    int64_t aDomain = domain("aaa.example");
    mailbox(aDomain, "zed");
    mailbox(zDomain, "amy");
    mailbox(aDomain, "bob");
    auto all = mailboxes->List(Deadline::none());
    ASSERT_TRUE(all) << all.error().message;
    std::vector<std::string> users;
    for (const auto& m : *all) users.push_back(m.Username);
    EXPECT_EQ(users, (std::vector<std::string>{"amy", "bob", "zed"}));
    // The first row belongs to zzz.example, so the domain name did not decide the order.
    EXPECT_EQ(all->front().DomainID, zDomain);
}

// Uniqueness is per domain and local part. A mailbox naming a domain id with no row is refused
// with the database's foreign key code.
TEST_F(RecordStoreTest, MailboxUniquePerDomainAndDomainMustExist) {
    int64_t one = domain("one.example");
    int64_t two = domain("two.example");
    mailbox(one, "alice");
    mailbox(two, "alice");  // same local part in another domain is fine

    Mailbox dup;
    dup.DomainID = one;
    dup.Username = "alice";
    dup.Password = "x";
    auto again = mailboxes->Create(Deadline::none(), dup);
    ASSERT_FALSE(again);
    EXPECT_TRUE(isUniqueViolation(again.error())) << again.error().message;

    Mailbox orphan = dup;
    orphan.DomainID = 999999;
    auto missing = mailboxes->Create(Deadline::none(), orphan);
    ASSERT_FALSE(missing);
    // The code is compared rather than the text, since the test expects the database's error to
    // pass through unchanged.
    EXPECT_EQ(missing.error().code, kForeignKeyViolation) << missing.error().message;
}

// Get passes on the no-rows error. Delete and UpdatePassword turn a missing id into the store's
// own text.
TEST_F(RecordStoreTest, MailboxNotFoundTexts) {
    auto get = mailboxes->Get(Deadline::none(), 999999);
    ASSERT_FALSE(get);
    EXPECT_TRUE(isNoRows(get.error()));
    EXPECT_EQ(get.error().message, "no rows in result set");
    EXPECT_EQ(errorOf(mailboxes->Delete(Deadline::none(), 999999)), "mailbox not found");
    EXPECT_EQ(errorOf(mailboxes->UpdatePassword(Deadline::none(), 999999, "x")), "mailbox not found");
}

// Updating one mailbox's password must leave the other's credential as it was created. Deleting
// twice gives the not-found text on the second call.
TEST_F(RecordStoreTest, MailboxPasswordUpdateAndDelete) {
    int64_t d = domain("example.org");
    Mailbox a = mailbox(d, "alice");
    Mailbox b = mailbox(d, "bob");
    ASSERT_TRUE(mailboxes->UpdatePassword(Deadline::none(), a.ID, "{BLF-CRYPT}new"));
    EXPECT_EQ(mailboxes->Get(Deadline::none(), a.ID)->Password, "{BLF-CRYPT}new");
    EXPECT_EQ(mailboxes->Get(Deadline::none(), b.ID)->Password, b.Password);  // only the one row

    ASSERT_TRUE(mailboxes->Delete(Deadline::none(), a.ID));
    EXPECT_EQ(errorOf(mailboxes->Delete(Deadline::none(), a.ID)), "mailbox not found");
    auto rest = mailboxes->List(Deadline::none());
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(rest->front().Username, "bob");
}

// Sources and destinations are stored exactly as given: a catch-all source starting with @, and a
// destination with capital letters. One source may have several destinations.
TEST_F(RecordStoreTest, AliasesByTextAsGivenOrderedBySource) {
    int64_t d = domain("example.org");
    auto catchAll = aliases->Create(Deadline::none(), d, "@example.org", "alice@example.org");
    ASSERT_TRUE(catchAll) << catchAll.error().message;
    EXPECT_EQ(catchAll->DomainID, d);
    EXPECT_EQ(catchAll->Source, "@example.org");
    EXPECT_EQ(catchAll->Destination, "alice@example.org");
    EXPECT_EQ(catchAll->CreatedAt.back(), 'Z');
    EXPECT_EQ(jsonText(toJson(*catchAll)), R"({"id":)" + std::to_string(catchAll->ID) + R"(,"domain_id":)" +
                                               std::to_string(d) +
                                               R"(,"source":"@example.org","destination":"alice@example.org",)"
                                               R"("created_at":")" +
                                               catchAll->CreatedAt + R"("})");

    ASSERT_TRUE(aliases->Create(Deadline::none(), d, "sales@example.org", "bob@example.org"));
    ASSERT_TRUE(aliases->Create(Deadline::none(), d, "info@example.org", "Carol@Elsewhere.example"));
    // The same source with another destination is a new row, not a unique violation. Only a
    // repeated source and destination pair is refused, as the next test shows.
    ASSERT_TRUE(aliases->Create(Deadline::none(), d, "sales@example.org", "carol@example.org"));  // second target

    auto all = aliases->List(Deadline::none());
    ASSERT_TRUE(all) << all.error().message;
    std::vector<std::string> sources;
    for (const auto& a : *all) sources.push_back(a.Source);
    // The two sales rows share a source, so only their sources are checked, not which destination
    // comes first.
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(sources.begin(), sources.begin() + 2),
              (std::vector<std::string>{"@example.org", "info@example.org"}));
    EXPECT_EQ(sources[2], "sales@example.org");
    EXPECT_EQ(sources[3], "sales@example.org");
    // Index 1 is the info alias. Its destination shows that letter case was kept.
    EXPECT_EQ((*all)[1].Destination, "Carol@Elsewhere.example");
}

// An empty alias list is a success. A repeated pair gives the database's unique violation, an
// unknown domain id gives its foreign key code, and a second delete gives the store's own
// not-found text.
TEST_F(RecordStoreTest, AliasErrorsPassThroughAndNotFound) {
    int64_t d = domain("example.org");
    auto empty = aliases->List(Deadline::none());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto a = aliases->Create(Deadline::none(), d, "x@example.org", "y@example.org");
    ASSERT_TRUE(a);
    auto dup = aliases->Create(Deadline::none(), d, "x@example.org", "y@example.org");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(isUniqueViolation(dup.error())) << dup.error().message;
    auto orphan = aliases->Create(Deadline::none(), 999999, "x@other.example", "y@example.org");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().code, kForeignKeyViolation);

    ASSERT_TRUE(aliases->Delete(Deadline::none(), a->ID));
    EXPECT_EQ(errorOf(aliases->Delete(Deadline::none(), a->ID)), "alias not found");
}

// Both stores share one reference that holds a URL but no pool. Each operation must fail with the
// same not-connected text.
TEST_F(RecordStoreTest, WithoutPoolEveryOperationFailsNotConnected) {
    auto none = std::make_shared<PoolRef>(dbUrl());
    MailboxStore m(none);
    AliasStore a(none);
    auto d = Deadline::none();
    std::vector<std::string> errors = {
        errorOf(m.Create(d, Mailbox{})),
        errorOf(m.List(d)),
        errorOf(m.Get(d, 1)),
        errorOf(m.Delete(d, 1)),
        errorOf(m.UpdatePassword(d, 1, "x")),
        errorOf(a.Create(d, 1, "s", "d")),
        errorOf(a.List(d)),
        errorOf(a.Delete(d, 1)),
    };
    for (const auto& e : errors) EXPECT_EQ(e, "database not connected");
}

}  // namespace
