// The backup document: domains, mailboxes (with their stored credentials) and aliases with
// their override columns, exported as one JSON document and restored as one atomic
// replacement of the three tables. Restored values are stored as they are: where they later
// become paths or Postfix text, the mail storage checks and DomainIPMap filter them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

inline constexpr int kBackupSchemaVersion = 2;

struct BackupDomain {
    int64_t id = 0;
    std::string name;
    bool active = false;
    std::string outgoing_ip;
    std::optional<int64_t> quota_total_bytes, max_mailboxes, max_aliases, message_size_limit;
    std::optional<bool> dkim_enabled;
    std::optional<std::string> spf_policy, dmarc_policy;
    std::optional<double> spam_threshold;
    std::optional<std::string> spam_action, clamav_action;
    std::optional<bool> greylisting_enabled, require_tls_inbound;
};

struct BackupMailbox {
    int64_t id = 0;
    int64_t domain_id = 0;
    std::string username;
    std::string password;
    int64_t quota = 0;
    bool active = false;
    std::optional<bool> enabled_smtp, enabled_imap, enabled_pop3;
    std::optional<int64_t> max_send_per_day, max_recipients_per_message, message_size_limit;
    std::optional<double> spam_threshold;
    std::optional<std::string> spam_action;
    std::optional<double> auto_junk_threshold;
    std::optional<bool> vacation_enabled;
    std::optional<std::string> vacation_message, forward_to;
    std::optional<bool> forward_keep_copy, require_tls_client;
};

struct BackupAlias {
    int64_t id = 0;
    int64_t domain_id = 0;
    std::string source;
    std::string destination;
};

struct BackupSnapshot {
    int64_t schema_version = 0;
    std::string generated_at;  // RFC 3339
    std::vector<BackupDomain> domains;
    std::vector<BackupMailbox> mailboxes;
    std::vector<BackupAlias> aliases;
};

// The document; an empty table is null.
OrderedJson toJson(const BackupSnapshot& s);
// Binds an uploaded document: a value of the wrong type or a generated_at that is not an
// RFC 3339 time fails with a message naming it; null or missing arrays are empty.
Result<BackupSnapshot> bindBackupSnapshot(std::string_view body);

// Failures of restoreDocument that lie in the document (its form, a value's type), worded
// as bindBackupSnapshot words them.
inline constexpr std::string_view kInvalidBackupCode = "invalid_backup";

struct RestoredCounts {
    size_t domains = 0, mailboxes = 0, aliases = 0;
};

// A mailbox's place in the mail storage.
struct MailboxPlace {
    std::string domain;
    std::string username;
};

class BackupExport;

class BackupStore {
public:
    explicit BackupStore(std::shared_ptr<db::PoolRef> pool) : pool_(std::move(pool)) {}

    // The three tables read in one REPEATABLE READ, READ ONLY transaction: one consistent
    // view, so every mailbox and alias of the document has its domain.
    Result<BackupSnapshot> Snapshot(Deadline deadline) const;
    // Replaces the three tables in one transaction; the send counters of mailboxes that
    // come back with the same id and user name are kept, the others go with their
    // mailboxes. Any failure leaves the database as it was.
    Result<void> Restore(Deadline deadline, const BackupSnapshot& snapshot) const;

    // Starts an export: the connection and the consistent view of Snapshot are taken now,
    // the rows are read in batches as the document is written (BackupExport::writeTo).
    Result<std::unique_ptr<BackupExport>> beginExport(Deadline deadline) const;
    // bindBackupSnapshot and Restore in one, without holding the records: the upload is read
    // as a stream twice, first to check it whole (a failure there carries kInvalidBackupCode
    // and bindBackupSnapshot's message), then to write its rows in batches. The same
    // replacement, and the same failures, as Restore.
    Result<RestoredCounts> restoreDocument(Deadline deadline, std::string_view document) const;
    // Every mailbox with its domain's name, as the tables hold them now.
    Result<std::vector<MailboxPlace>> MailboxPlaces(Deadline deadline) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
};

// An export under way: the document, byte for byte the jsonText(toJson(...)) of the
// snapshot, in pieces of about one batch of rows.
class BackupExport {
public:
    struct State;
    explicit BackupExport(std::unique_ptr<State> state);
    ~BackupExport();
    // The next piece; nothing once the document is complete.
    Result<std::optional<std::string>> next(Deadline deadline);
    // Every piece to `write`; `write` answering false (the reader went away) ends it.
    Result<void> writeTo(const std::function<bool(std::string_view)>& write, Deadline deadline);

private:
    std::unique_ptr<State> state_;
};

}  // namespace twql::store
