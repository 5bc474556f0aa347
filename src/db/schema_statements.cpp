// The schema, one statement per entry, in creation order; each runs on its own. Column
// order, defaults and the views' COALESCE chains are relied on by the stores and lookups.
#include "db/schema.h"

namespace twql::db {

// Builds the list once, on the first call, as a function-local static. Its string_views point at
// string literals, which live for the whole program, so the returned reference and every view in
// it stay valid. InitializeSchema trims each entry, since the raw literals begin and end with
// newlines, skips empty ones, and executes each by itself inside one transaction, only when
// `domains` is missing. No statement says IF NOT EXISTS; the existence check in front of them
// keeps them from running against tables that are already there.
const std::vector<std::string_view>& schemaStatements() {
    // The order carries the dependencies. domains precedes mailboxes and aliases, and mailboxes
    // precedes send_rate_log, because each REFERENCES the earlier table. Each singleton table,
    // whose id is fixed at 1 by DEFAULT 1 and CHECK (id = 1) so that a second row is refused, gets
    // its INSERT right after it. The two views come last because they read every table they join.
    // The UNIQUE constraints on names here compare case-sensitively; the lower() unique indexes
    // come from ensureNameIndexes.
    static const std::vector<std::string_view> statements = {
        // 1
        R"SQL(
CREATE TABLE domains (
    id SERIAL PRIMARY KEY,
    name VARCHAR(255) NOT NULL UNIQUE,
    active BOOLEAN DEFAULT true,
    outgoing_ip VARCHAR(45) DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    -- Per-domain overrides (NULL = inherit from domain_defaults)
    quota_total_bytes BIGINT DEFAULT NULL,
    max_mailboxes INT DEFAULT NULL,
    max_aliases INT DEFAULT NULL,
    message_size_limit BIGINT DEFAULT NULL,
    dkim_enabled BOOLEAN DEFAULT NULL,
    spf_policy TEXT DEFAULT NULL,
    dmarc_policy TEXT DEFAULT NULL,
    spam_threshold REAL DEFAULT NULL,
    spam_action TEXT DEFAULT NULL,
    clamav_action TEXT DEFAULT NULL,
    greylisting_enabled BOOLEAN DEFAULT NULL,
    require_tls_inbound BOOLEAN DEFAULT NULL
)
)SQL",
        // 2
        R"SQL(
CREATE TABLE mailboxes (
    id SERIAL PRIMARY KEY,
    domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
    username VARCHAR(255) NOT NULL,
    password VARCHAR(255) NOT NULL,
    quota BIGINT DEFAULT 0,
    active BOOLEAN DEFAULT true,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(domain_id, username),
    -- Per-mailbox overrides (NULL = inherit from mailbox_defaults)
    enabled_smtp BOOLEAN DEFAULT NULL,
    enabled_imap BOOLEAN DEFAULT NULL,
    enabled_pop3 BOOLEAN DEFAULT NULL,
    max_send_per_day INT DEFAULT NULL,
    max_recipients_per_message INT DEFAULT NULL,
    message_size_limit BIGINT DEFAULT NULL,
    spam_threshold REAL DEFAULT NULL,
    spam_action TEXT DEFAULT NULL,
    auto_junk_threshold REAL DEFAULT NULL,
    vacation_enabled BOOLEAN DEFAULT NULL,
    vacation_message TEXT DEFAULT NULL,
    forward_to TEXT DEFAULT NULL,
    forward_keep_copy BOOLEAN DEFAULT NULL,
    require_tls_client BOOLEAN DEFAULT NULL
)
)SQL",
        // 3
        R"SQL(
CREATE TABLE aliases (
    id SERIAL PRIMARY KEY,
    domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
    source VARCHAR(255) NOT NULL,
    destination VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(source, destination)
)
)SQL",
        // 4
        R"SQL(
CREATE TABLE audit_logs (
    id SERIAL PRIMARY KEY,
    actor VARCHAR(100) NOT NULL DEFAULT '',
    method VARCHAR(10) NOT NULL,
    path VARCHAR(255) NOT NULL,
    status_code INT NOT NULL,
    ip VARCHAR(45) DEFAULT NULL,
    timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP
)
)SQL",
        // 5
        R"SQL(
CREATE TABLE global_config (
    id INT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    message_size_limit BIGINT NOT NULL DEFAULT 26214400,
    max_smtpd_connections INT NOT NULL DEFAULT 100,
    max_smtpd_rate_per_min INT NOT NULL DEFAULT 30,
    relay_networks TEXT NOT NULL DEFAULT '127.0.0.0/8',
    tls_min_version TEXT NOT NULL DEFAULT '1.2',
    cipher_policy TEXT NOT NULL DEFAULT 'modern',
    spam_remote_host TEXT NOT NULL DEFAULT '',
    spam_remote_port INT NOT NULL DEFAULT 783,
    spam_remote_network TEXT NOT NULL DEFAULT '',
    dnsbl_enabled BOOLEAN NOT NULL DEFAULT false,
    dnsbl_zones TEXT NOT NULL DEFAULT 'zen.spamhaus.org',
    greylist_enabled BOOLEAN NOT NULL DEFAULT false,
    greylist_delay_seconds INT NOT NULL DEFAULT 300,
    greylist_max_age_days INT NOT NULL DEFAULT 35,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
)
)SQL",
        // 6
        "INSERT INTO global_config (id) VALUES (1)",
        // 7
        R"SQL(
CREATE TABLE spam_whitelist (
    id SERIAL PRIMARY KEY,
    entry_type VARCHAR(10) NOT NULL CHECK (entry_type IN ('ip', 'cidr', 'domain', 'email')),
    value VARCHAR(255) NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(entry_type, value)
)
)SQL",
        // 8
        "CREATE INDEX idx_spam_whitelist_type ON spam_whitelist(entry_type)",
        // 9
        R"SQL(
CREATE TABLE domain_defaults (
    id INT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    quota_total_bytes BIGINT NOT NULL DEFAULT 0,
    max_mailboxes INT NOT NULL DEFAULT 0,
    max_aliases INT NOT NULL DEFAULT 0,
    message_size_limit BIGINT DEFAULT NULL,
    dkim_enabled BOOLEAN NOT NULL DEFAULT false,
    spf_policy TEXT NOT NULL DEFAULT 'softfail',
    dmarc_policy TEXT NOT NULL DEFAULT 'none',
    spam_threshold REAL NOT NULL DEFAULT 5.0,
    spam_action TEXT NOT NULL DEFAULT 'tag',
    clamav_action TEXT NOT NULL DEFAULT 'reject',
    greylisting_enabled BOOLEAN NOT NULL DEFAULT false,
    require_tls_inbound BOOLEAN NOT NULL DEFAULT false,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
)
)SQL",
        // 10
        "INSERT INTO domain_defaults (id) VALUES (1)",
        // 11
        R"SQL(
CREATE TABLE mailbox_defaults (
    id INT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    quota_bytes BIGINT NOT NULL DEFAULT 1073741824,
    enabled_smtp BOOLEAN NOT NULL DEFAULT true,
    enabled_imap BOOLEAN NOT NULL DEFAULT true,
    enabled_pop3 BOOLEAN NOT NULL DEFAULT false,
    max_send_per_day INT NOT NULL DEFAULT 500,
    max_recipients_per_message INT NOT NULL DEFAULT 100,
    message_size_limit BIGINT DEFAULT NULL,
    spam_threshold REAL DEFAULT NULL,
    spam_action TEXT DEFAULT NULL,
    auto_junk_threshold REAL NOT NULL DEFAULT 5.0,
    vacation_enabled BOOLEAN NOT NULL DEFAULT false,
    vacation_message TEXT NOT NULL DEFAULT '',
    forward_to TEXT NOT NULL DEFAULT '',
    forward_keep_copy BOOLEAN NOT NULL DEFAULT true,
    require_tls_client BOOLEAN NOT NULL DEFAULT false,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
)
)SQL",
        // 12
        "INSERT INTO mailbox_defaults (id) VALUES (1)",
        // 13
        R"SQL(
CREATE TABLE tls_certs (
    id SERIAL PRIMARY KEY,
    hostname VARCHAR(255) NOT NULL,
    cert_path VARCHAR(500) NOT NULL,
    key_path VARCHAR(500) NOT NULL,
    issuer TEXT NOT NULL DEFAULT 'self',
    expires_at TIMESTAMP DEFAULT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(hostname)
)
)SQL",
        // 14
        R"SQL(
CREATE TABLE send_rate_log (
    mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
    send_date DATE NOT NULL DEFAULT CURRENT_DATE,
    send_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (mailbox_id, send_date)
)
)SQL",
        // 15
        "CREATE INDEX idx_send_rate_log_date ON send_rate_log(send_date)",
        // 16-22
        "CREATE INDEX idx_domains_name ON domains(name)",
        "CREATE INDEX idx_mailboxes_domain ON mailboxes(domain_id)",
        "CREATE INDEX idx_mailboxes_user ON mailboxes(username)",
        "CREATE INDEX idx_aliases_source ON aliases(source)",
        "CREATE INDEX idx_aliases_domain ON aliases(domain_id)",
        "CREATE INDEX idx_audit_timestamp ON audit_logs(timestamp DESC)",
        "CREATE INDEX idx_audit_actor ON audit_logs(actor)",
        // 23: every mailbox setting resolved; a value set in mailbox_defaults wins over
        // the domain's own override for the settings that span both levels.
        R"SQL(
CREATE VIEW effective_mailbox_config AS
SELECT
    m.id AS mailbox_id,
    m.username AS mailbox_username,
    m.domain_id AS domain_id,
    d.name AS domain_name,
    m.quota AS quota_bytes,
    COALESCE(m.enabled_smtp, md.enabled_smtp) AS enabled_smtp,
    COALESCE(m.enabled_imap, md.enabled_imap) AS enabled_imap,
    COALESCE(m.enabled_pop3, md.enabled_pop3) AS enabled_pop3,
    COALESCE(m.max_send_per_day, md.max_send_per_day) AS max_send_per_day,
    COALESCE(m.max_recipients_per_message, md.max_recipients_per_message) AS max_recipients_per_message,
    COALESCE(m.message_size_limit, md.message_size_limit, d.message_size_limit, dd.message_size_limit, g.message_size_limit) AS message_size_limit,
    COALESCE(m.spam_threshold, md.spam_threshold, d.spam_threshold, dd.spam_threshold) AS spam_threshold,
    COALESCE(m.spam_action, md.spam_action, d.spam_action, dd.spam_action) AS spam_action,
    COALESCE(m.auto_junk_threshold, md.auto_junk_threshold) AS auto_junk_threshold,
    COALESCE(m.vacation_enabled, md.vacation_enabled) AS vacation_enabled,
    COALESCE(m.vacation_message, md.vacation_message) AS vacation_message,
    COALESCE(m.forward_to, md.forward_to) AS forward_to,
    COALESCE(m.forward_keep_copy, md.forward_keep_copy) AS forward_keep_copy,
    COALESCE(m.require_tls_client, md.require_tls_client) AS require_tls_client,
    COALESCE(d.clamav_action, dd.clamav_action) AS clamav_action,
    COALESCE(d.greylisting_enabled, dd.greylisting_enabled) AS greylisting_enabled,
    COALESCE(d.require_tls_inbound, dd.require_tls_inbound) AS require_tls_inbound,
    COALESCE(d.dkim_enabled, dd.dkim_enabled) AS dkim_enabled,
    COALESCE(d.spf_policy, dd.spf_policy) AS spf_policy,
    COALESCE(d.dmarc_policy, dd.dmarc_policy) AS dmarc_policy,
    m.active AS mailbox_active,
    d.active AS domain_active
FROM public.mailboxes m
JOIN public.domains d ON d.id = m.domain_id
CROSS JOIN public.mailbox_defaults md
CROSS JOIN public.domain_defaults dd
CROSS JOIN public.global_config g
WHERE md.id = 1 AND dd.id = 1 AND g.id = 1
)SQL",
        // 24
        R"SQL(
CREATE VIEW effective_domain_config AS
SELECT
    d.id AS domain_id,
    d.name AS domain_name,
    d.outgoing_ip AS outgoing_ip,
    COALESCE(d.quota_total_bytes, dd.quota_total_bytes) AS quota_total_bytes,
    COALESCE(d.max_mailboxes, dd.max_mailboxes) AS max_mailboxes,
    COALESCE(d.max_aliases, dd.max_aliases) AS max_aliases,
    COALESCE(d.message_size_limit, dd.message_size_limit, g.message_size_limit) AS message_size_limit,
    COALESCE(d.dkim_enabled, dd.dkim_enabled) AS dkim_enabled,
    COALESCE(d.spf_policy, dd.spf_policy) AS spf_policy,
    COALESCE(d.dmarc_policy, dd.dmarc_policy) AS dmarc_policy,
    COALESCE(d.spam_threshold, dd.spam_threshold) AS spam_threshold,
    COALESCE(d.spam_action, dd.spam_action) AS spam_action,
    COALESCE(d.clamav_action, dd.clamav_action) AS clamav_action,
    COALESCE(d.greylisting_enabled, dd.greylisting_enabled) AS greylisting_enabled,
    COALESCE(d.require_tls_inbound, dd.require_tls_inbound) AS require_tls_inbound,
    d.active AS active
FROM public.domains d
CROSS JOIN public.domain_defaults dd
CROSS JOIN public.global_config g
WHERE dd.id = 1 AND g.id = 1
)SQL",
    };
    // Every call returns this same vector. In the two views, each COALESCE takes the first
    // non-NULL level. With the shipped defaults, message_size_limit is NULL in mailboxes,
    // mailbox_defaults, domains and domain_defaults, so effective_mailbox_config takes
    // global_config's value. Its spam_threshold falls past the NULLs in mailboxes,
    // mailbox_defaults and domains to domain_defaults' 5.0. The views join the singletons with
    // CROSS JOIN and WHERE id = 1, so if one of those rows were missing, the view would return no
    // rows at all.
    return statements;
}

}  // namespace twql::db
