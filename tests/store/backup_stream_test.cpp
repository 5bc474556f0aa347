// The backup document read and written a batch at a time against the whole-document forms:
// the export's pieces are Snapshot's document byte for byte (awkward text, NULLs, reals,
// batch boundaries), and a restore straight from the upload ends as bindBackupSnapshot and
// Restore end, failures and their texts included, whatever the document's shape.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool_ref.h"
#include "store/backup_store.h"
#include "support/store_test.h"

using twql::Deadline;
using twql::jsonText;
using namespace twql::store;

namespace {

// More rows than one batch of the export and the restore.
constexpr int kManyRows = 4500;

// Fixture that checks the batch-at-a-time export and restore against Snapshot, bindBackupSnapshot
// and Restore on the same database; its export helpers blank generated_at, so two exports taken at
// different moments compare equal.
class BackupStreamTest : public twql::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Stops before building the store when the base setup failed fatally, so no BackupStore is
        // made over a ref the setup could not prepare.
        if (HasFatalFailure()) return;
        store = std::make_unique<BackupStore>(ref);
    }
    void seed() {
        // Truncating with RESTART IDENTITY first lets seed run before each case of a loop and
        // start every time from the same rows; these hold text JSON must escape (quote, backslash,
        // tab, newline, U+2028, a control byte), markup-like characters, NULL columns and reals
        // such as 0.1 and 4.2.
        execSql(
            "TRUNCATE aliases, mailboxes, domains RESTART IDENTITY CASCADE;"
            "INSERT INTO domains (id, name, outgoing_ip, spam_threshold, dkim_enabled, spf_policy) VALUES "
            "(3, 'example.org', '192.0.2.7', 4.2, true, '~all'), (7, 'ex<am>ple&.net', '', NULL, NULL, NULL);"
            "INSERT INTO mailboxes (id, domain_id, username, password, quota, active, max_send_per_day, "
            "auto_junk_threshold, vacation_message, forward_to) VALUES "
            "(5, 3, 'jane', '{BLF-CRYPT}$2a$10$abc', 1024, true, 50, 0.1, "
            "E'Away \"now\"\\\\ back\\tlater\\nbye \\u2028 \\u00e9t\\u00e9 \\u0001', 'a@b'), "
            "(9, 7, 'bob', '{BLF-CRYPT}x', 0, false, NULL, NULL, NULL, NULL);"
            "INSERT INTO aliases (id, domain_id, source, destination) VALUES (4, 3, 'info@example.org', "
            "'jane@example.org');");
    }
    void seedMany() {
        // Adds kManyRows mailboxes under domain 3 and as many aliases under domain 7, ids 101 to
        // 4600, so both tables span several batches; it needs the domains seed creates.
        execSql(fmt::format(
            "INSERT INTO mailboxes (id, domain_id, username, password) SELECT 100 + g, 3, 'user' || g, 'p' "
            "FROM generate_series(1, {0}) g;"
            "INSERT INTO aliases (id, domain_id, source, destination) SELECT 100 + g, 7, 'a' || g || '@x', 'b' "
            "FROM generate_series(1, {0}) g;",
            kManyRows));
    }
    std::string streamedExport() {
        // Gathers every piece handed to the sink into one text and counts the pieces, so a test
        // can see the export arrive in several parts; the sink returns true on every call.
        auto exporting = store->beginExport(Deadline::none());
        EXPECT_TRUE(exporting) << exporting.error().message;
        if (!exporting) return {};
        std::string text;
        int pieces = 0;
        auto written = (*exporting)->writeTo(
            [&](std::string_view piece) {
                text += piece;
                ++pieces;
                return true;
            },
            Deadline::none());
        EXPECT_TRUE(written) << written.error().message;
        // Only the latest call's count is kept here.
        lastPieces = pieces;
        return withoutTime(text);
    }
    std::string wholeExport() {
        auto s = store->Snapshot(Deadline::none());
        EXPECT_TRUE(s) << s.error().message;
        return s ? withoutTime(jsonText(toJson(*s))) : std::string();
    }
    static std::string withoutTime(const std::string& doc) {
        // Replaces only the first match of the pattern, so any later text that happens to look
        // like the field stays as it is.
        return std::regex_replace(doc, std::regex(R"("generated_at":"[^"]*")"), R"("generated_at":"")",
                                  std::regex_constants::format_first_only);
    }

    std::unique_ptr<BackupStore> store;
    int lastPieces = 0;
};

}  // namespace

TEST_F(BackupStreamTest, StreamedExportIsSnapshotsDocument) {
    // Runs before seed, on the empty database the base fixture provides, where both forms must
    // write null, not [], for all three tables.
    std::string empty = streamedExport();
    EXPECT_EQ(empty, wholeExport());
    EXPECT_NE(empty.find(R"("domains":null,"mailboxes":null,"aliases":null})"), std::string::npos) << empty;

    seed();
    EXPECT_EQ(streamedExport(), wholeExport());
    seedMany();
    std::string many = streamedExport();
    EXPECT_EQ(many, wholeExport());
    // One piece per batch would give at least three pieces once mailboxes and aliases each exceed
    // a batch.
    EXPECT_GT(lastPieces, 2);  // more than one batch of mailboxes and of aliases
}

TEST_F(BackupStreamTest, RestoreFromTheDocumentEndsAsBindAndRestore) {
    // Mailbox 4300 points at domain 99, which the document lacks, so the failure comes after more
    // than one batch of that table's rows has been read.
    std::string many = R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}], "mailboxes": [)";
    for (int i = 1; i <= kManyRows; ++i)
        many += fmt::format(R"({}{{"id": {}, "domain_id": {}, "username": "user{}", "password": "p"}})",
                            i > 1 ? "," : "", i, i == 4300 ? 99 : 1, i);
    many += "]}";

    // Cases fall into documents that restore, documents the database refuses, and documents
    // refused before any row is written, including truncated and repeated-member forms.
    const std::vector<std::string> docs = {
        // restored
        R"({"schema_version": 2, "generated_at": "2026-01-02T09:05:03Z",
            "domains": [{"id": 1, "name": "a.example", "spam_threshold": 4.5}],
            "mailboxes": [{"id": 1, "domain_id": 1, "username": "jane\t\\x", "password": "p", "vacation_message": null}],
            "aliases": [{"id": 1, "domain_id": 1, "source": "s", "destination": "d"}]})",
        // tables out of order, and a repeated member (the last counts)
        R"({"aliases": [{"id": 1, "domain_id": 1, "source": "s", "destination": "d"}],
            "mailboxes": [{"id": 1, "domain_id": 1, "username": "jane", "password": "p"}],
            "domains": [{"id": 9, "name": "gone.example"}], "schema_version": 2,
            "domains": [{"id": 1, "name": "a.example"}]})",
        R"({"schema_version": 2, "domains": [{"id": "bad"}], "domains": null})",
        R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}], "domains": []})",
        // refused by the database: the first failing record is named
        R"({"schema_version": 1})",
        R"({})",
        R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}, {"id": 2, "name": "a.example"}]})",
        R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}],
            "aliases": [{"id": 1, "domain_id": 5, "source": "s", "destination": "d"}]})",
        many,
        // refused as a document
        "not json", "", "[]", R"({"schema_version": "2"})", R"({"generated_at": "yesterday"})",
        R"({"domains": {}})", R"({"domains": [{"id": "1"}]})", R"({"mailboxes": [{"active": 1}]})",
        R"({"aliases": [1]})", R"({"aliases": [{"id": "x"}], "domains": [{"id": "y"}]})",
        R"({"schema_version": 2, "domains": [{"id": 1, "name": "a\u0000.example"}]})",
        R"({"schema_version": 2, "domains": [)" + std::string(70, '[') + std::string(70, ']') + "]}",
        R"({"schema_version": 2, "domains": [{"id": 1}], "aliases": [{"id": 1}] )",
    };
    for (const std::string& doc : docs) {
        // The label is cut to 120 characters so the many-row document does not flood the failure
        // output.
        std::string label = doc.substr(0, 120);
        // The whole-document way.
        seed();
        std::string wholeError;
        auto bound = bindBackupSnapshot(doc);
        if (!bound) {
            // The whole way's binding errors get this prefix; the streamed way adds it only for
            // kInvalidBackupCode, so both must also agree on whether a failure came from the
            // document or from the database.
            wholeError = "document: " + bound.error().message;
        } else if (auto r = store->Restore(Deadline::none(), *bound); !r) {
            wholeError = r.error().message;
        }
        // Taken after the whole way so the streamed way must leave the same rows, whether it
        // restored the document or left the seeded data in place.
        std::string wholeAfter = wholeExport();

        seed();
        std::string streamedError;
        auto restored = store->restoreDocument(Deadline::none(), doc);
        if (!restored)
            streamedError = (restored.error().code == kInvalidBackupCode ? "document: " : "") + restored.error().message;
        EXPECT_EQ(streamedError, wholeError) << label;
        EXPECT_EQ(wholeExport(), wholeAfter) << label;
        // The per-table counts the streamed restore returns are compared only when both ways
        // succeeded.
        if (restored && bound) {
            EXPECT_EQ(restored->domains, bound->domains.size()) << label;
            EXPECT_EQ(restored->mailboxes, bound->mailboxes.size()) << label;
            EXPECT_EQ(restored->aliases, bound->aliases.size()) << label;
        }
    }
}

TEST_F(BackupStreamTest, ALargeDocumentRoundTrips) {
    seed();
    seedMany();
    std::string before = streamedExport();
    // A second export keeps its real generated_at, because the restore reads the full document;
    // before is the blanked form used only for comparing.
    auto exporting = store->beginExport(Deadline::none());
    ASSERT_TRUE(exporting);
    std::string doc;
    ASSERT_TRUE((*exporting)->writeTo([&](std::string_view p) { return doc += p, true; }, Deadline::none()));
    // Deletes all aliases and the 4500 added mailboxes but keeps jane (5) and bob (9), so the
    // restore has to bring back every removed row.
    execSql("DELETE FROM aliases; DELETE FROM mailboxes WHERE id > 200");
    auto restored = store->restoreDocument(Deadline::none(), doc);
    ASSERT_TRUE(restored) << restored.error().message;
    // Restored mailboxes are the 4500 added ones plus jane and bob.
    EXPECT_EQ(restored->mailboxes, static_cast<size_t>(kManyRows + 2));
    EXPECT_EQ(streamedExport(), before);
}
