// The backup document's records as text and as they are read from an upload, record by
// record: what the streamed export and restore of store/backup_store.cpp share with the
// whole-document forms (toJson, bindBackupSnapshot). Internal to the store.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "store/backup_store.h"

namespace twql::store::backup {

enum Table { kDomains, kMailboxes, kAliases };
inline constexpr std::array<std::string_view, 3> kTableMembers = {"domains", "mailboxes", "aliases"};

// Each record's columns, in the order of its table, the document and the statements:
// `visit(name, member)` once per column (the name is the column's and the JSON key's).
template <class Domain, class Visit>
    requires std::same_as<std::remove_const_t<Domain>, BackupDomain>
void forEachColumn(Domain& d, Visit&& visit) {
    visit("id", d.id), visit("name", d.name), visit("active", d.active), visit("outgoing_ip", d.outgoing_ip);
    visit("quota_total_bytes", d.quota_total_bytes), visit("max_mailboxes", d.max_mailboxes);
    visit("max_aliases", d.max_aliases), visit("message_size_limit", d.message_size_limit);
    visit("dkim_enabled", d.dkim_enabled), visit("spf_policy", d.spf_policy);
    visit("dmarc_policy", d.dmarc_policy), visit("spam_threshold", d.spam_threshold);
    visit("spam_action", d.spam_action), visit("clamav_action", d.clamav_action);
    visit("greylisting_enabled", d.greylisting_enabled), visit("require_tls_inbound", d.require_tls_inbound);
}

template <class Mailbox, class Visit>
    requires std::same_as<std::remove_const_t<Mailbox>, BackupMailbox>
void forEachColumn(Mailbox& m, Visit&& visit) {
    visit("id", m.id), visit("domain_id", m.domain_id), visit("username", m.username);
    visit("password", m.password), visit("quota", m.quota), visit("active", m.active);
    visit("enabled_smtp", m.enabled_smtp), visit("enabled_imap", m.enabled_imap);
    visit("enabled_pop3", m.enabled_pop3), visit("max_send_per_day", m.max_send_per_day);
    visit("max_recipients_per_message", m.max_recipients_per_message);
    visit("message_size_limit", m.message_size_limit), visit("spam_threshold", m.spam_threshold);
    visit("spam_action", m.spam_action), visit("auto_junk_threshold", m.auto_junk_threshold);
    visit("vacation_enabled", m.vacation_enabled), visit("vacation_message", m.vacation_message);
    visit("forward_to", m.forward_to), visit("forward_keep_copy", m.forward_keep_copy);
    visit("require_tls_client", m.require_tls_client);
}

template <class Alias, class Visit>
    requires std::same_as<std::remove_const_t<Alias>, BackupAlias>
void forEachColumn(Alias& a, Visit&& visit) {
    visit("id", a.id), visit("domain_id", a.domain_id), visit("source", a.source), visit("destination", a.destination);
}

// The compact text of one record, byte for byte as jsonText(toJson(snapshot)) writes it.
void appendRecordText(std::string& out, const BackupDomain& d);
void appendRecordText(std::string& out, const BackupMailbox& m);
void appendRecordText(std::string& out, const BackupAlias& a);
// The document up to its first table: {"schema_version":N,"generated_at":"..."
std::string documentHead(int64_t schemaVersion, std::string_view generatedAt);

// What one reading of an upload found.
struct TableReading {
    int arrays = 0;       // arrays seen under the table's member (a repeated member: the last counts)
    bool counts = false;  // the member's final value is an array
    size_t records = 0;   // records of the array that counts
    std::string error;    // the first binding failure in that array
};
struct DocumentReading {
    int64_t schema_version = 0;
    std::string generated_at;
    std::array<TableReading, 3> tables;
    std::vector<Table> arrayOrder;  // the table of each array, in document order
};

// Handed every record that binds, with the number of its array among its table's (from 1).
struct RecordSink {
    std::function<void(BackupDomain&, int array)> domain;
    std::function<void(BackupMailbox&, int array)> mailbox;
    std::function<void(BackupAlias&, int array)> alias;
};

// Reads an upload as a stream, binding each record as soon as it is complete and handing
// it to the sink; no record is kept here. Fails with bindBackupSnapshot's message, chosen
// in the same order as there (the document's form first, then the top fields, then the
// tables in turn), once the whole document has been read.
Result<void> readDocument(std::string_view body, DocumentReading& reading, const RecordSink& sink);

}  // namespace twql::store::backup
