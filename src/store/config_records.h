// The records of the settings hierarchy: three singleton rows (global settings, domain
// and mailbox defaults), the override columns of one domain or mailbox, and one row of
// each effective-settings view. Members are named after their columns; the field lists
// give the order of JSON keys and columns. An empty optional is a NULL column and is left
// out of JSON; for overrides it means "inherit from the level above".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json_text.h"
#include "store/record_fields.h"

namespace twql::store {

// The 15 members match the static_assert in config_records.cpp. A new member needs an entry in
// RecordFields<GlobalConfig> below and a raised count there, or it is left out of the SELECT, the
// UPDATE and the JSON.
struct GlobalConfig {
    int64_t message_size_limit = 0;
    int64_t max_smtpd_connections = 0;
    int64_t max_smtpd_rate_per_min = 0;
    std::string relay_networks;
    std::string tls_min_version;
    std::string cipher_policy;
    std::string spam_remote_host;
    int64_t spam_remote_port = 0;
    std::string spam_remote_network;
    bool dnsbl_enabled = false;
    std::string dnsbl_zones;
    bool greylist_enabled = false;
    int64_t greylist_delay_seconds = 0;
    int64_t greylist_max_age_days = 0;
    // ConfigStore's UPDATE sets this column to CURRENT_TIMESTAMP and never binds this value. When
    // the column is read as NULL, the member keeps its default.
    DbTimestamp updated_at;
};

// Singleton row of domain_defaults, 13 fields. It is read and written whole: UpdateDomainDefaults
// binds every writable member, so any value left at its default here overwrites the stored one.
struct DomainDefaults {
    int64_t quota_total_bytes = 0;
    int64_t max_mailboxes = 0;
    int64_t max_aliases = 0;
    // Optional in the defaults as well: a NULL column reads back empty and its JSON key is left
    // out.
    std::optional<int64_t> message_size_limit;
    bool dkim_enabled = false;
    std::string spf_policy;
    std::string dmarc_policy;
    // Sent to the server as floatText text and read back as a double narrowed to float. For JSON
    // it is widened through that same text, so 0.1f shows as 0.1.
    float spam_threshold = 0;
    std::string spam_action;
    std::string clamav_action;
    bool greylisting_enabled = false;
    bool require_tls_inbound = false;
    DbTimestamp updated_at;
};

// Singleton row of mailbox_defaults, 16 fields. message_size_limit, spam_threshold and spam_action
// are the only ones that may be NULL here.
struct MailboxDefaults {
    int64_t quota_bytes = 0;
    bool enabled_smtp = false;
    bool enabled_imap = false;
    bool enabled_pop3 = false;
    int64_t max_send_per_day = 0;
    int64_t max_recipients_per_message = 0;
    std::optional<int64_t> message_size_limit;
    std::optional<float> spam_threshold;
    std::optional<std::string> spam_action;
    float auto_junk_threshold = 0;
    bool vacation_enabled = false;
    std::string vacation_message;
    std::string forward_to;
    bool forward_keep_copy = false;
    bool require_tls_client = false;
    DbTimestamp updated_at;
};

// No id and no timestamp: ConfigStore reads and writes these columns of the domains row chosen by
// id. With 12 writable fields the UPDATE ends "WHERE id = $13". An empty member is bound as NULL,
// so writing a record clears every override it leaves empty.
struct DomainOverrides {
    std::optional<int64_t> quota_total_bytes;
    std::optional<int64_t> max_mailboxes;
    std::optional<int64_t> max_aliases;
    std::optional<int64_t> message_size_limit;
    std::optional<bool> dkim_enabled;
    std::optional<std::string> spf_policy;
    std::optional<std::string> dmarc_policy;
    std::optional<float> spam_threshold;
    std::optional<std::string> spam_action;
    std::optional<std::string> clamav_action;
    std::optional<bool> greylisting_enabled;
    std::optional<bool> require_tls_inbound;
};

// Columns of the mailboxes row chosen by id. With 14 fields the UPDATE ends "WHERE id = $15". As
// with the domain overrides, an empty member writes NULL.
struct MailboxOverrides {
    std::optional<bool> enabled_smtp;
    std::optional<bool> enabled_imap;
    std::optional<bool> enabled_pop3;
    std::optional<int64_t> max_send_per_day;
    std::optional<int64_t> max_recipients_per_message;
    std::optional<int64_t> message_size_limit;
    std::optional<float> spam_threshold;
    std::optional<std::string> spam_action;
    // Like spam_threshold, sent as shortest float text and narrowed from double on read.
    std::optional<float> auto_junk_threshold;
    std::optional<bool> vacation_enabled;
    std::optional<std::string> vacation_message;
    std::optional<std::string> forward_to;
    std::optional<bool> forward_keep_copy;
    std::optional<bool> require_tls_client;
};

// Read-only: ConfigStore only selects it, from effective_domain_config with domain_id = $1. Every
// member is plain, so its JSON always carries all 16 keys.
struct EffectiveDomainConfig {
    int64_t domain_id = 0;
    std::string domain_name;
    std::string outgoing_ip;
    int64_t quota_total_bytes = 0;
    int64_t max_mailboxes = 0;
    int64_t max_aliases = 0;
    int64_t message_size_limit = 0;
    bool dkim_enabled = false;
    std::string spf_policy;
    std::string dmarc_policy;
    float spam_threshold = 0;
    std::string spam_action;
    std::string clamav_action;
    bool greylisting_enabled = false;
    bool require_tls_inbound = false;
    bool active = false;
};

// Read-only row of effective_mailbox_config, selected with mailbox_id = $1. Its 27 members, in
// this order, are the columns and JSON keys, and mailbox_active and domain_active come out as
// separate keys.
struct EffectiveMailboxConfig {
    int64_t mailbox_id = 0;
    std::string mailbox_username;
    int64_t domain_id = 0;
    std::string domain_name;
    int64_t quota_bytes = 0;
    bool enabled_smtp = false;
    bool enabled_imap = false;
    bool enabled_pop3 = false;
    int64_t max_send_per_day = 0;
    int64_t max_recipients_per_message = 0;
    int64_t message_size_limit = 0;
    float spam_threshold = 0;
    std::string spam_action;
    float auto_junk_threshold = 0;
    bool vacation_enabled = false;
    std::string vacation_message;
    std::string forward_to;
    bool forward_keep_copy = false;
    bool require_tls_client = false;
    std::string clamav_action;
    bool greylisting_enabled = false;
    bool require_tls_inbound = false;
    bool dkim_enabled = false;
    std::string spf_policy;
    std::string dmarc_policy;
    bool mailbox_active = false;
    bool domain_active = false;
};

// Each of these is implemented by recordJson: an object whose keys follow the record's field list.
// Empty optionals are left out, floats are widened through floatText and timestamps are written as
// their RFC 3339 text. A record with every optional empty gives {} rather than null.
OrderedJson toJson(const GlobalConfig& r);
OrderedJson toJson(const DomainDefaults& r);
OrderedJson toJson(const MailboxDefaults& r);
OrderedJson toJson(const DomainOverrides& r);
OrderedJson toJson(const MailboxOverrides& r);
OrderedJson toJson(const EffectiveDomainConfig& r);
OrderedJson toJson(const EffectiveMailboxConfig& r);

// The shortest decimal text that reads back to the same single-precision value ("0.1",
// not the "0.10000000149011612" of its double widening).
std::string floatText(float value);

// #name turns the member name into the string used both as the column name and as the JSON key
// (f.name), paired with the member pointer (f.member). A member can only be renamed together with
// its column.
#define TWQL_FIELD(Record, name) field(#name, &Record::name)

// The tuple order is the column order of the SELECT, the order of $n parameters in the UPDATE, and
// the JSON key order. selectOne reads columns by position in this same order, so reordering keeps
// reads consistent but changes the output order.
template <>
struct RecordFields<GlobalConfig> {
    static constexpr auto list = std::tuple{
        TWQL_FIELD(GlobalConfig, message_size_limit),  TWQL_FIELD(GlobalConfig, max_smtpd_connections),
        TWQL_FIELD(GlobalConfig, max_smtpd_rate_per_min), TWQL_FIELD(GlobalConfig, relay_networks),
        TWQL_FIELD(GlobalConfig, tls_min_version),     TWQL_FIELD(GlobalConfig, cipher_policy),
        TWQL_FIELD(GlobalConfig, spam_remote_host),    TWQL_FIELD(GlobalConfig, spam_remote_port),
        TWQL_FIELD(GlobalConfig, spam_remote_network), TWQL_FIELD(GlobalConfig, dnsbl_enabled),
        TWQL_FIELD(GlobalConfig, dnsbl_zones),         TWQL_FIELD(GlobalConfig, greylist_enabled),
        TWQL_FIELD(GlobalConfig, greylist_delay_seconds), TWQL_FIELD(GlobalConfig, greylist_max_age_days),
        TWQL_FIELD(GlobalConfig, updated_at),
    };
};

// 13 entries, checked by kFieldCount. updated_at is last, so the UPDATE numbers the 12 writable
// fields $1 to $12.
template <>
struct RecordFields<DomainDefaults> {
    static constexpr auto list = std::tuple{
        TWQL_FIELD(DomainDefaults, quota_total_bytes),   TWQL_FIELD(DomainDefaults, max_mailboxes),
        TWQL_FIELD(DomainDefaults, max_aliases),         TWQL_FIELD(DomainDefaults, message_size_limit),
        TWQL_FIELD(DomainDefaults, dkim_enabled),        TWQL_FIELD(DomainDefaults, spf_policy),
        TWQL_FIELD(DomainDefaults, dmarc_policy),        TWQL_FIELD(DomainDefaults, spam_threshold),
        TWQL_FIELD(DomainDefaults, spam_action),         TWQL_FIELD(DomainDefaults, clamav_action),
        TWQL_FIELD(DomainDefaults, greylisting_enabled), TWQL_FIELD(DomainDefaults, require_tls_inbound),
        TWQL_FIELD(DomainDefaults, updated_at),
    };
};

// 16 entries, with updated_at last: the writable fields take $1 to $15.
template <>
struct RecordFields<MailboxDefaults> {
    static constexpr auto list = std::tuple{
        TWQL_FIELD(MailboxDefaults, quota_bytes),         TWQL_FIELD(MailboxDefaults, enabled_smtp),
        TWQL_FIELD(MailboxDefaults, enabled_imap),        TWQL_FIELD(MailboxDefaults, enabled_pop3),
        TWQL_FIELD(MailboxDefaults, max_send_per_day),    TWQL_FIELD(MailboxDefaults, max_recipients_per_message),
        TWQL_FIELD(MailboxDefaults, message_size_limit),  TWQL_FIELD(MailboxDefaults, spam_threshold),
        TWQL_FIELD(MailboxDefaults, spam_action),         TWQL_FIELD(MailboxDefaults, auto_junk_threshold),
        TWQL_FIELD(MailboxDefaults, vacation_enabled),    TWQL_FIELD(MailboxDefaults, vacation_message),
        TWQL_FIELD(MailboxDefaults, forward_to),          TWQL_FIELD(MailboxDefaults, forward_keep_copy),
        TWQL_FIELD(MailboxDefaults, require_tls_client),  TWQL_FIELD(MailboxDefaults, updated_at),
    };
};

template <>
struct RecordFields<DomainOverrides> {
    // 12 entries and no timestamp, so every field gets a parameter and the id takes $13.
    static constexpr auto list = std::tuple{
        TWQL_FIELD(DomainOverrides, quota_total_bytes),   TWQL_FIELD(DomainOverrides, max_mailboxes),
        TWQL_FIELD(DomainOverrides, max_aliases),         TWQL_FIELD(DomainOverrides, message_size_limit),
        TWQL_FIELD(DomainOverrides, dkim_enabled),        TWQL_FIELD(DomainOverrides, spf_policy),
        TWQL_FIELD(DomainOverrides, dmarc_policy),        TWQL_FIELD(DomainOverrides, spam_threshold),
        TWQL_FIELD(DomainOverrides, spam_action),         TWQL_FIELD(DomainOverrides, clamav_action),
        TWQL_FIELD(DomainOverrides, greylisting_enabled), TWQL_FIELD(DomainOverrides, require_tls_inbound),
    };
};

template <>
struct RecordFields<MailboxOverrides> {
    // 14 entries: parameters $1 to $14, then the mailbox id as $15.
    static constexpr auto list = std::tuple{
        TWQL_FIELD(MailboxOverrides, enabled_smtp),       TWQL_FIELD(MailboxOverrides, enabled_imap),
        TWQL_FIELD(MailboxOverrides, enabled_pop3),       TWQL_FIELD(MailboxOverrides, max_send_per_day),
        TWQL_FIELD(MailboxOverrides, max_recipients_per_message), TWQL_FIELD(MailboxOverrides, message_size_limit),
        TWQL_FIELD(MailboxOverrides, spam_threshold),     TWQL_FIELD(MailboxOverrides, spam_action),
        TWQL_FIELD(MailboxOverrides, auto_junk_threshold), TWQL_FIELD(MailboxOverrides, vacation_enabled),
        TWQL_FIELD(MailboxOverrides, vacation_message),   TWQL_FIELD(MailboxOverrides, forward_to),
        TWQL_FIELD(MailboxOverrides, forward_keep_copy),  TWQL_FIELD(MailboxOverrides, require_tls_client),
    };
};

template <>
struct RecordFields<EffectiveDomainConfig> {
    // Used only for SELECT and JSON. The order here is the order of columns asked of the view.
    static constexpr auto list = std::tuple{
        TWQL_FIELD(EffectiveDomainConfig, domain_id),          TWQL_FIELD(EffectiveDomainConfig, domain_name),
        TWQL_FIELD(EffectiveDomainConfig, outgoing_ip),        TWQL_FIELD(EffectiveDomainConfig, quota_total_bytes),
        TWQL_FIELD(EffectiveDomainConfig, max_mailboxes),      TWQL_FIELD(EffectiveDomainConfig, max_aliases),
        TWQL_FIELD(EffectiveDomainConfig, message_size_limit), TWQL_FIELD(EffectiveDomainConfig, dkim_enabled),
        TWQL_FIELD(EffectiveDomainConfig, spf_policy),         TWQL_FIELD(EffectiveDomainConfig, dmarc_policy),
        TWQL_FIELD(EffectiveDomainConfig, spam_threshold),     TWQL_FIELD(EffectiveDomainConfig, spam_action),
        TWQL_FIELD(EffectiveDomainConfig, clamav_action),      TWQL_FIELD(EffectiveDomainConfig, greylisting_enabled),
        TWQL_FIELD(EffectiveDomainConfig, require_tls_inbound), TWQL_FIELD(EffectiveDomainConfig, active),
    };
};

template <>
struct RecordFields<EffectiveMailboxConfig> {
    // 27 entries, checked by kFieldCount. The view must provide a column under each of these
    // names.
    static constexpr auto list = std::tuple{
        TWQL_FIELD(EffectiveMailboxConfig, mailbox_id),         TWQL_FIELD(EffectiveMailboxConfig, mailbox_username),
        TWQL_FIELD(EffectiveMailboxConfig, domain_id),          TWQL_FIELD(EffectiveMailboxConfig, domain_name),
        TWQL_FIELD(EffectiveMailboxConfig, quota_bytes),        TWQL_FIELD(EffectiveMailboxConfig, enabled_smtp),
        TWQL_FIELD(EffectiveMailboxConfig, enabled_imap),       TWQL_FIELD(EffectiveMailboxConfig, enabled_pop3),
        TWQL_FIELD(EffectiveMailboxConfig, max_send_per_day),
        TWQL_FIELD(EffectiveMailboxConfig, max_recipients_per_message),
        TWQL_FIELD(EffectiveMailboxConfig, message_size_limit), TWQL_FIELD(EffectiveMailboxConfig, spam_threshold),
        TWQL_FIELD(EffectiveMailboxConfig, spam_action),        TWQL_FIELD(EffectiveMailboxConfig, auto_junk_threshold),
        TWQL_FIELD(EffectiveMailboxConfig, vacation_enabled),   TWQL_FIELD(EffectiveMailboxConfig, vacation_message),
        TWQL_FIELD(EffectiveMailboxConfig, forward_to),         TWQL_FIELD(EffectiveMailboxConfig, forward_keep_copy),
        TWQL_FIELD(EffectiveMailboxConfig, require_tls_client), TWQL_FIELD(EffectiveMailboxConfig, clamav_action),
        TWQL_FIELD(EffectiveMailboxConfig, greylisting_enabled), TWQL_FIELD(EffectiveMailboxConfig, require_tls_inbound),
        TWQL_FIELD(EffectiveMailboxConfig, dkim_enabled),       TWQL_FIELD(EffectiveMailboxConfig, spf_policy),
        TWQL_FIELD(EffectiveMailboxConfig, dmarc_policy),       TWQL_FIELD(EffectiveMailboxConfig, mailbox_active),
        TWQL_FIELD(EffectiveMailboxConfig, domain_active),
    };
};

#undef TWQL_FIELD

}  // namespace twql::store
