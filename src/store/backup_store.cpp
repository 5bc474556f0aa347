#include "store/backup_store.h"

#include <cstdlib>
#include <regex>

#include "core/client_json.h"
#include "core/time_format.h"
#include "db/transaction.h"
#include "store/require_pool.h"

namespace twql::store {

namespace {

constexpr std::string_view kDomainColumns =
    "id, name, active, outgoing_ip, quota_total_bytes, max_mailboxes, max_aliases, message_size_limit, "
    "dkim_enabled, spf_policy, dmarc_policy, spam_threshold, spam_action, clamav_action, greylisting_enabled, "
    "require_tls_inbound";
constexpr std::string_view kMailboxColumns =
    "id, domain_id, username, password, quota, active, enabled_smtp, enabled_imap, enabled_pop3, "
    "max_send_per_day, max_recipients_per_message, message_size_limit, spam_threshold, spam_action, "
    "auto_junk_threshold, vacation_enabled, vacation_message, forward_to, forward_keep_copy, require_tls_client";
constexpr std::string_view kAliasColumns = "id, domain_id, source, destination";

// Send counters set aside before the truncate (the table locked against new counts until
// the commit) and put back for the restored mailboxes with the same id and user name.
constexpr std::string_view kKeepSendCounts =
    "LOCK TABLE send_rate_log IN EXCLUSIVE MODE; "
    "CREATE TEMP TABLE restore_kept_send_counts ON COMMIT DROP AS "
    "SELECT r.mailbox_id, m.username, r.send_date, r.send_count "
    "FROM send_rate_log r JOIN mailboxes m ON m.id = r.mailbox_id";
constexpr std::string_view kRestoreSendCounts =
    "INSERT INTO send_rate_log (mailbox_id, send_date, send_count) "
    "SELECT k.mailbox_id, k.send_date, k.send_count FROM restore_kept_send_counts k "
    "JOIN mailboxes m ON m.id = k.mailbox_id AND m.username = k.username";

// REAL columns are widened from single precision, as the document has always carried them.
std::optional<double> realOpt(const QueryResult& r, int row, int col) {
    if (r.isNull(row, col)) return std::nullopt;
    return static_cast<double>(std::strtof(std::string(r.textView(row, col)).c_str(), nullptr));
}

std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 1; i <= n; ++i) out += fmt::format("{}${}", i > 1 ? ", " : "", i);
    return out;
}

// Double-quoted with backslash escapes, as names appear in the restore's messages.
std::string quotedText(std::string_view s) { return jsonText(Json(std::string(s))); }

template <class T>
void putOpt(OrderedJson& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

OrderedJson domainJson(const BackupDomain& d) {
    OrderedJson j;
    j["id"] = d.id;
    j["name"] = d.name;
    j["active"] = d.active;
    j["outgoing_ip"] = d.outgoing_ip;
    putOpt(j, "quota_total_bytes", d.quota_total_bytes);
    putOpt(j, "max_mailboxes", d.max_mailboxes);
    putOpt(j, "max_aliases", d.max_aliases);
    putOpt(j, "message_size_limit", d.message_size_limit);
    putOpt(j, "dkim_enabled", d.dkim_enabled);
    putOpt(j, "spf_policy", d.spf_policy);
    putOpt(j, "dmarc_policy", d.dmarc_policy);
    putOpt(j, "spam_threshold", d.spam_threshold);
    putOpt(j, "spam_action", d.spam_action);
    putOpt(j, "clamav_action", d.clamav_action);
    putOpt(j, "greylisting_enabled", d.greylisting_enabled);
    putOpt(j, "require_tls_inbound", d.require_tls_inbound);
    return j;
}

OrderedJson mailboxJson(const BackupMailbox& m) {
    OrderedJson j;
    j["id"] = m.id;
    j["domain_id"] = m.domain_id;
    j["username"] = m.username;
    j["password"] = m.password;
    j["quota"] = m.quota;
    j["active"] = m.active;
    putOpt(j, "enabled_smtp", m.enabled_smtp);
    putOpt(j, "enabled_imap", m.enabled_imap);
    putOpt(j, "enabled_pop3", m.enabled_pop3);
    putOpt(j, "max_send_per_day", m.max_send_per_day);
    putOpt(j, "max_recipients_per_message", m.max_recipients_per_message);
    putOpt(j, "message_size_limit", m.message_size_limit);
    putOpt(j, "spam_threshold", m.spam_threshold);
    putOpt(j, "spam_action", m.spam_action);
    putOpt(j, "auto_junk_threshold", m.auto_junk_threshold);
    putOpt(j, "vacation_enabled", m.vacation_enabled);
    putOpt(j, "vacation_message", m.vacation_message);
    putOpt(j, "forward_to", m.forward_to);
    putOpt(j, "forward_keep_copy", m.forward_keep_copy);
    putOpt(j, "require_tls_client", m.require_tls_client);
    return j;
}

// Reading one uploaded record: each reader records the first type error.
class Fields {
public:
    Fields(const Json& object, std::string_view where) : o_(object), where_(where) {}

    template <class T>
    void get(const char* key, T& out) {
        const Json* v = find(key);
        if (v) read(key, *v, out);
    }
    template <class T>
    void get(const char* key, std::optional<T>& out) {
        const Json* v = find(key);
        if (!v) return;
        T value{};
        if (read(key, *v, value)) out = std::move(value);
    }
    const std::string& error() const { return error_; }

private:
    const Json* find(const char* key) const {
        auto it = o_.find(key);
        return it == o_.end() || it->is_null() ? nullptr : &*it;
    }
    bool bad(const char* key, const char* what) {
        if (error_.empty()) error_ = fmt::format("field \"{}.{}\" must be {}", where_, key, what);
        return false;
    }
    bool read(const char* key, const Json& v, int64_t& out) {
        if (v.is_number_integer()) return out = v.get<int64_t>(), true;
        if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())))
            return out = static_cast<int64_t>(v.get<double>()), true;
        return bad(key, "an integer");
    }
    bool read(const char* key, const Json& v, double& out) {
        if (!v.is_number()) return bad(key, "a number");
        return out = v.get<double>(), true;
    }
    bool read(const char* key, const Json& v, bool& out) {
        if (!v.is_boolean()) return bad(key, "a boolean");
        return out = v.get<bool>(), true;
    }
    bool read(const char* key, const Json& v, std::string& out) {
        if (!v.is_string()) return bad(key, "a string");
        return out = v.get<std::string>(), true;
    }

    const Json& o_;
    std::string_view where_;
    std::string error_;
};

template <class Record, class Bind>
Result<void> bindArray(const Json& root, const char* key, std::vector<Record>& out, Bind bind) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return {};
    if (!it->is_array()) return failf("field \"{}\" must be an array", key);
    out.reserve(it->size());
    for (const Json& entry : *it) {
        if (!entry.is_object()) return failf("field \"{}\" must be an array of objects", key);
        Record r;
        Fields f(entry, key);
        bind(f, r);
        if (!f.error().empty()) return fail(f.error());
        out.push_back(std::move(r));
    }
    return {};
}

bool isRfc3339(const std::string& text) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
    return std::regex_match(text, form);
}

}  // namespace

OrderedJson toJson(const BackupSnapshot& s) {
    auto arrayOrNull = [](const auto& records, auto toRecord) {
        if (records.empty()) return OrderedJson(nullptr);
        OrderedJson list = OrderedJson::array();
        for (const auto& r : records) list.push_back(toRecord(r));
        return list;
    };
    OrderedJson j;
    j["schema_version"] = s.schema_version;
    j["generated_at"] = s.generated_at;
    j["domains"] = arrayOrNull(s.domains, domainJson);
    j["mailboxes"] = arrayOrNull(s.mailboxes, mailboxJson);
    j["aliases"] = arrayOrNull(s.aliases, [](const BackupAlias& a) {
        OrderedJson j;
        j["id"] = a.id;
        j["domain_id"] = a.domain_id;
        j["source"] = a.source;
        j["destination"] = a.destination;
        return j;
    });
    return j;
}

Result<BackupSnapshot> bindBackupSnapshot(std::string_view body) {
    BackupSnapshot s;
    {
        // The body guards of every JSON body: nesting limit and NUL refusal.
        auto parsed = parseClientJson(body);
        if (!parsed) return std::unexpected(parsed.error());
        Json& root = *parsed;
        if (!root.is_object()) return fail("request body must be a JSON object");
        Fields top(root, "snapshot");
        top.get("schema_version", s.schema_version);
        top.get("generated_at", s.generated_at);
        if (!top.error().empty()) return fail(top.error());
        if (root.contains("generated_at") && !root["generated_at"].is_null() && !isRfc3339(s.generated_at))
            return fail("field \"generated_at\" must be an RFC 3339 time");
        auto domains = bindArray(root, "domains", s.domains, [](Fields& f, BackupDomain& d) {
            f.get("id", d.id), f.get("name", d.name), f.get("active", d.active), f.get("outgoing_ip", d.outgoing_ip);
            f.get("quota_total_bytes", d.quota_total_bytes), f.get("max_mailboxes", d.max_mailboxes);
            f.get("max_aliases", d.max_aliases), f.get("message_size_limit", d.message_size_limit);
            f.get("dkim_enabled", d.dkim_enabled), f.get("spf_policy", d.spf_policy);
            f.get("dmarc_policy", d.dmarc_policy), f.get("spam_threshold", d.spam_threshold);
            f.get("spam_action", d.spam_action), f.get("clamav_action", d.clamav_action);
            f.get("greylisting_enabled", d.greylisting_enabled), f.get("require_tls_inbound", d.require_tls_inbound);
        });
        if (!domains) return std::unexpected(domains.error());
        auto mailboxes = bindArray(root, "mailboxes", s.mailboxes, [](Fields& f, BackupMailbox& m) {
            f.get("id", m.id), f.get("domain_id", m.domain_id), f.get("username", m.username);
            f.get("password", m.password), f.get("quota", m.quota), f.get("active", m.active);
            f.get("enabled_smtp", m.enabled_smtp), f.get("enabled_imap", m.enabled_imap);
            f.get("enabled_pop3", m.enabled_pop3), f.get("max_send_per_day", m.max_send_per_day);
            f.get("max_recipients_per_message", m.max_recipients_per_message);
            f.get("message_size_limit", m.message_size_limit), f.get("spam_threshold", m.spam_threshold);
            f.get("spam_action", m.spam_action), f.get("auto_junk_threshold", m.auto_junk_threshold);
            f.get("vacation_enabled", m.vacation_enabled), f.get("vacation_message", m.vacation_message);
            f.get("forward_to", m.forward_to), f.get("forward_keep_copy", m.forward_keep_copy);
            f.get("require_tls_client", m.require_tls_client);
        });
        if (!mailboxes) return std::unexpected(mailboxes.error());
        auto aliases = bindArray(root, "aliases", s.aliases, [](Fields& f, BackupAlias& a) {
            f.get("id", a.id), f.get("domain_id", a.domain_id), f.get("source", a.source);
            f.get("destination", a.destination);
        });
        if (!aliases) return std::unexpected(aliases.error());
    }  // the parsed tree is freed here, before any row is written
    return s;
}

Result<BackupSnapshot> BackupStore::Snapshot(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto conn = (*pool)->acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto tx = db::Transaction::begin(conn->get(), deadline);
    if (!tx) return std::unexpected(tx.error());
    // One snapshot for all three reads: a domain deleted between them cannot leave a
    // mailbox without its domain in the document.
    if (auto set = (*tx)->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, deadline); !set)
        return std::unexpected(set.error());

    BackupSnapshot s;
    s.schema_version = kBackupSchemaVersion;
    s.generated_at = formatRfc3339Nano(std::chrono::system_clock::now());

    auto d = (*tx)->exec(fmt::format("SELECT {} FROM domains ORDER BY id", kDomainColumns), {}, deadline);
    if (!d) return std::unexpected(d.error());
    s.domains.reserve(d->rows());
    for (int i = 0; i < d->rows(); ++i) {
        BackupDomain x;
        x.id = d->int64(i, 0), x.name = d->text(i, 1), x.active = d->boolean(i, 2), x.outgoing_ip = d->text(i, 3);
        x.quota_total_bytes = d->int64Opt(i, 4), x.max_mailboxes = d->int64Opt(i, 5);
        x.max_aliases = d->int64Opt(i, 6), x.message_size_limit = d->int64Opt(i, 7);
        x.dkim_enabled = d->booleanOpt(i, 8), x.spf_policy = d->textOpt(i, 9), x.dmarc_policy = d->textOpt(i, 10);
        x.spam_threshold = realOpt(*d, i, 11), x.spam_action = d->textOpt(i, 12), x.clamav_action = d->textOpt(i, 13);
        x.greylisting_enabled = d->booleanOpt(i, 14), x.require_tls_inbound = d->booleanOpt(i, 15);
        s.domains.push_back(std::move(x));
    }
    auto m = (*tx)->exec(fmt::format("SELECT {} FROM mailboxes ORDER BY id", kMailboxColumns), {}, deadline);
    if (!m) return std::unexpected(m.error());
    s.mailboxes.reserve(m->rows());
    for (int i = 0; i < m->rows(); ++i) {
        BackupMailbox x;
        x.id = m->int64(i, 0), x.domain_id = m->int64(i, 1), x.username = m->text(i, 2), x.password = m->text(i, 3);
        x.quota = m->int64(i, 4), x.active = m->boolean(i, 5);
        x.enabled_smtp = m->booleanOpt(i, 6), x.enabled_imap = m->booleanOpt(i, 7), x.enabled_pop3 = m->booleanOpt(i, 8);
        x.max_send_per_day = m->int64Opt(i, 9), x.max_recipients_per_message = m->int64Opt(i, 10);
        x.message_size_limit = m->int64Opt(i, 11), x.spam_threshold = realOpt(*m, i, 12);
        x.spam_action = m->textOpt(i, 13), x.auto_junk_threshold = realOpt(*m, i, 14);
        x.vacation_enabled = m->booleanOpt(i, 15), x.vacation_message = m->textOpt(i, 16);
        x.forward_to = m->textOpt(i, 17), x.forward_keep_copy = m->booleanOpt(i, 18);
        x.require_tls_client = m->booleanOpt(i, 19);
        s.mailboxes.push_back(std::move(x));
    }
    auto a = (*tx)->exec("SELECT id, domain_id, source, destination FROM aliases ORDER BY id", {}, deadline);
    if (!a) return std::unexpected(a.error());
    s.aliases.reserve(a->rows());
    for (int i = 0; i < a->rows(); ++i) s.aliases.push_back({a->int64(i, 0), a->int64(i, 1), a->text(i, 2), a->text(i, 3)});
    if (auto done = tx->commit(deadline); !done) return std::unexpected(done.error());
    return s;
}

Result<void> BackupStore::Restore(Deadline deadline, const BackupSnapshot& s) const {
    if (s.schema_version != kBackupSchemaVersion)
        return failf("snapshot schema_version {} does not match server {}", s.schema_version, kBackupSchemaVersion);
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto conn = (*pool)->acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto tx = db::Transaction::begin(conn->get(), deadline);
    if (!tx) return std::unexpected(tx.error());
    db::Connection& c = tx->connection();

    // The send counters go with the truncated mailboxes; those of mailboxes that come back
    // (same id and user name) are put back, so a restore does not reset daily limits. New
    // counts wait for the commit, so none is lost in between.
    if (auto kept = c.execScript(kKeepSendCounts, deadline); !kept) return failWrapped("keep send counts", kept.error());
    if (auto t = c.exec("TRUNCATE aliases, mailboxes, domains RESTART IDENTITY CASCADE", {}, deadline); !t)
        return failWrapped("truncate", t.error());

    const std::string insertDomain =
        fmt::format("INSERT INTO domains ({}) VALUES ({})", kDomainColumns, placeholders(16));
    for (const auto& d : s.domains) {
        Params p;
        p.int64(d.id).text(d.name).boolean(d.active).text(d.outgoing_ip);
        p.nullable(d.quota_total_bytes).nullable(d.max_mailboxes).nullable(d.max_aliases).nullable(d.message_size_limit);
        p.nullable(d.dkim_enabled).nullable(d.spf_policy).nullable(d.dmarc_policy).nullable(d.spam_threshold);
        p.nullable(d.spam_action).nullable(d.clamav_action).nullable(d.greylisting_enabled);
        p.nullable(d.require_tls_inbound);
        if (auto r = c.exec(insertDomain, p, deadline); !r)
            return failWrapped(fmt::format("insert domain {}", quotedText(d.name)), r.error());
    }
    const std::string insertMailbox =
        fmt::format("INSERT INTO mailboxes ({}) VALUES ({})", kMailboxColumns, placeholders(20));
    if (!c.isPrepared("backup_insert_mailbox"))
        if (auto prepared = c.prepare("backup_insert_mailbox", insertMailbox, deadline); !prepared)
            return std::unexpected(prepared.error());
    for (const auto& m : s.mailboxes) {
        Params p;
        p.int64(m.id).int64(m.domain_id).text(m.username).text(m.password).int64(m.quota).boolean(m.active);
        p.nullable(m.enabled_smtp).nullable(m.enabled_imap).nullable(m.enabled_pop3);
        p.nullable(m.max_send_per_day).nullable(m.max_recipients_per_message).nullable(m.message_size_limit);
        p.nullable(m.spam_threshold).nullable(m.spam_action).nullable(m.auto_junk_threshold);
        p.nullable(m.vacation_enabled).nullable(m.vacation_message).nullable(m.forward_to);
        p.nullable(m.forward_keep_copy).nullable(m.require_tls_client);
        if (auto r = c.execPrepared("backup_insert_mailbox", p, deadline); !r)
            return failWrapped(fmt::format("insert mailbox {}", quotedText(m.username)), r.error());
    }
    const std::string insertAlias = fmt::format("INSERT INTO aliases ({}) VALUES ($1, $2, $3, $4)", kAliasColumns);
    for (const auto& a : s.aliases) {
        Params p;
        p.int64(a.id).int64(a.domain_id).text(a.source).text(a.destination);
        if (auto r = c.exec(insertAlias, p, deadline); !r)
            return failWrapped(fmt::format("insert alias {}\u2192{}", quotedText(a.source), quotedText(a.destination)),
                               r.error());
    }
    if (auto back = c.exec(kRestoreSendCounts, {}, deadline); !back)
        return failWrapped("restore send counts", back.error());
    for (std::string_view table : {"domains", "mailboxes", "aliases"}) {
        auto r = c.exec(fmt::format("SELECT setval(pg_get_serial_sequence('{0}', 'id'), "
                                    "COALESCE((SELECT MAX(id) FROM {0}), 1))",
                                    table),
                        {}, deadline);
        if (!r) return failWrapped(fmt::format("setval {}", table), r.error());
    }
    return tx->commit(deadline);
}

}  // namespace twql::store
