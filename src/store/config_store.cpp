/*
 * Reads and writes the settings records of config_records.h with SQL generated from each record's
 * field list. selectSql asks for every field as a column; updateSql numbers the writable fields as
 * parameters and sets the others to CURRENT_TIMESTAMP. updateOne binds values walking the same
 * members with the same test, so parameter numbers and values always line up. Each public method
 * builds its statement once, in a function-local static, and runs one query under the caller's
 * deadline. selectOne copies the single returned row into the record column by column in list
 * order.
 */
#include "store/config_store.h"

#include <type_traits>

#include <fmt/format.h>

#include "db/params.h"
#include "db/pool_ref.h"
#include "db/query_result.h"
#include "store/require_pool.h"
#include "store/timestamps.h"

namespace twql::store {

namespace {

// The singleton tables hold their one row under this id (CHECK (id = 1)).
constexpr std::string_view kSingletonRow = "id = 1";

// Passes each field's declared member type as a type_identity, so callers can branch with if
// constexpr on the type without holding a record.
template <class Record, class Fn>
void forEachMember(Fn&& fn) {
    forEachField<Record>([&](const auto& f) {
        using T = std::remove_cvref_t<decltype(std::declval<Record&>().*f.member)>;
        fn(f, std::type_identity<T>{});
    });
}

// "SELECT <every field> FROM <from> WHERE <where>".
template <class Record>
std::string selectSql(std::string_view from, std::string_view where) {
    // columnList follows the same field order that selectOne's column counter walks, so position
    // col holds field col.
    return fmt::format("SELECT {} FROM {} WHERE {}", columnList<Record>(), from, where);
}

// "UPDATE <table> SET a = $1, b = $2, …" over the writable fields in order; timestamp
// fields become CURRENT_TIMESTAMP. The row is id 1 for a singleton, else id = $<next>.
template <class Record>
std::string updateSql(std::string_view table, bool singleton) {
    std::string sets;
    int n = 0;
    // For GlobalConfig this gives "message_size_limit = $1, …, greylist_max_age_days = $14,
    // updated_at = CURRENT_TIMESTAMP". Only writable fields advance n.
    forEachMember<Record>([&](const auto& f, auto type) {
        using T = typename decltype(type)::type;
        if (!sets.empty()) sets += ", ";
        if constexpr (kWritableField<T>)
            sets += fmt::format("{} = ${}", f.name, ++n);
        else
            sets += fmt::format("{} = CURRENT_TIMESTAMP", f.name);
    });
    // n is now the count of writable fields, so the row id takes the next number: for
    // DomainOverrides that is 12 writable fields and "id = $13".
    std::string where = singleton ? std::string(kSingletonRow) : fmt::format("id = ${}", n + 1);
    return fmt::format("UPDATE {} SET {} WHERE {}", table, sets, where);
}

void addParam(Params& p, int64_t v) { p.int64(v); }
void addParam(Params& p, bool v) { p.boolean(v); }
void addParam(Params& p, const std::string& v) { p.text(v); }
// Sent as the shortest float text, so 0.1f arrives as "0.1", not as the digits of its double
// widening.
void addParam(Params& p, float v) { p.text(floatText(v)); }  // the server reads it as REAL
template <class T>
void addParam(Params& p, const std::optional<T>& v) {
    // An empty optional binds NULL, which clears the column. For overrides, that returns the
    // setting to inheriting.
    if (v)
        addParam(p, *v);
    else
        p.null();
}

// Plain members read a NULL as 0, false or empty; optional members as nothing.
Result<void> readColumn(const QueryResult& r, int col, int64_t& out) {
    out = r.int64(0, col);
    return {};
}
Result<void> readColumn(const QueryResult& r, int col, bool& out) {
    out = r.boolean(0, col);
    return {};
}
Result<void> readColumn(const QueryResult& r, int col, std::string& out) {
    out = r.text(0, col);
    return {};
}
// Read as a double and narrowed to float.
Result<void> readColumn(const QueryResult& r, int col, float& out) {
    out = static_cast<float>(r.float64(0, col));
    return {};
}
Result<void> readColumn(const QueryResult& r, int col, DbTimestamp& out) {
    // A NULL timestamp leaves the member untouched, so it keeps its default.
    if (r.isNull(0, col)) return {};
    // The column text is converted with the session's time zone from the result, so the record
    // holds RFC 3339 text.
    auto text = rfc3339FromTimestamp(r.textView(0, col), r.timeZone());
    if (!text) return std::unexpected(text.error());
    out.rfc3339 = std::move(*text);
    return {};
}
template <class T>
Result<void> readColumn(const QueryResult& r, int col, std::optional<T>& out) {
    if (r.isNull(0, col)) {
        out.reset();
        return {};
    }
    // The value is read into a temporary. On failure the optional is left as it was and the error
    // is returned.
    T value{};
    auto ok = readColumn(r, col, value);
    if (ok) out = std::move(value);
    return ok;
}

template <class Record>
Result<Record> selectOne(const PoolRef& ref, Deadline deadline, const std::string& sql, const Params& params = {}) {
    auto pool = requirePool(ref);
    if (!pool) return std::unexpected(pool.error());
    auto row = (*pool)->queryRow(sql, params, deadline);
    if (!row) return std::unexpected(row.error());
    Record record;
    int col = 0;
    Result<void> status;
    // After the first failing column, later columns are skipped while col still advances, so the
    // first error is what is returned.
    forEachField<Record>([&](const auto& f) {
        if (status) status = readColumn(*row, col, record.*f.member);
        ++col;
    });
    if (!status) return std::unexpected(status.error());
    return record;
}

template <class Record>
Result<void> updateOne(const PoolRef& ref, Deadline deadline, const std::string& sql, const Record& record,
                       std::optional<int64_t> id = std::nullopt) {
    auto pool = requirePool(ref);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    forEachMember<Record>([&](const auto& f, auto type) {
        // Same walk and same writable test as updateSql, so the k-th bound value is $k.
        if constexpr (kWritableField<typename decltype(type)::type>) addParam(params, record.*f.member);
    });
    // The row id is bound last, matching the $<n+1> that updateSql put in the WHERE.
    if (id) params.int64(*id);
    auto r = (*pool)->exec(sql, params, deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

Params idParam(int64_t id) {
    Params p;
    p.int64(id);
    return p;
}

}  // namespace

Result<GlobalConfig> ConfigStore::GetGlobal(Deadline deadline) const {
    // A static local: the SQL is built once, on the first call, and reused by every later call.
    static const std::string sql = selectSql<GlobalConfig>("global_config", kSingletonRow);
    return selectOne<GlobalConfig>(*pool_, deadline, sql);
}

Result<void> ConfigStore::UpdateGlobal(Deadline deadline, const GlobalConfig& config) const {
    static const std::string sql = updateSql<GlobalConfig>("global_config", true);
    return updateOne(*pool_, deadline, sql, config);
}

Result<DomainDefaults> ConfigStore::GetDomainDefaults(Deadline deadline) const {
    static const std::string sql = selectSql<DomainDefaults>("domain_defaults", kSingletonRow);
    return selectOne<DomainDefaults>(*pool_, deadline, sql);
}

Result<void> ConfigStore::UpdateDomainDefaults(Deadline deadline, const DomainDefaults& defaults) const {
    static const std::string sql = updateSql<DomainDefaults>("domain_defaults", true);
    return updateOne(*pool_, deadline, sql, defaults);
}

Result<MailboxDefaults> ConfigStore::GetMailboxDefaults(Deadline deadline) const {
    static const std::string sql = selectSql<MailboxDefaults>("mailbox_defaults", kSingletonRow);
    return selectOne<MailboxDefaults>(*pool_, deadline, sql);
}

Result<void> ConfigStore::UpdateMailboxDefaults(Deadline deadline, const MailboxDefaults& defaults) const {
    static const std::string sql = updateSql<MailboxDefaults>("mailbox_defaults", true);
    return updateOne(*pool_, deadline, sql, defaults);
}

Result<DomainOverrides> ConfigStore::GetDomainOverrides(Deadline deadline, int64_t domainId) const {
    static const std::string sql = selectSql<DomainOverrides>("domains", "id = $1");
    // The domain id is the only parameter, bound as $1 of "id = $1".
    return selectOne<DomainOverrides>(*pool_, deadline, sql, idParam(domainId));
}

Result<void> ConfigStore::UpdateDomainOverrides(Deadline deadline, int64_t domainId,
                                                const DomainOverrides& overrides) const {
    static const std::string sql = updateSql<DomainOverrides>("domains", false);
    return updateOne(*pool_, deadline, sql, overrides, domainId);
}

Result<MailboxOverrides> ConfigStore::GetMailboxOverrides(Deadline deadline, int64_t mailboxId) const {
    static const std::string sql = selectSql<MailboxOverrides>("mailboxes", "id = $1");
    return selectOne<MailboxOverrides>(*pool_, deadline, sql, idParam(mailboxId));
}

Result<void> ConfigStore::UpdateMailboxOverrides(Deadline deadline, int64_t mailboxId,
                                                 const MailboxOverrides& overrides) const {
    static const std::string sql = updateSql<MailboxOverrides>("mailboxes", false);
    return updateOne(*pool_, deadline, sql, overrides, mailboxId);
}

Result<EffectiveDomainConfig> ConfigStore::GetEffectiveDomain(Deadline deadline, int64_t domainId) const {
    // The view is filtered on its domain_id column, not on an id column.
    static const std::string sql = selectSql<EffectiveDomainConfig>("effective_domain_config", "domain_id = $1");
    return selectOne<EffectiveDomainConfig>(*pool_, deadline, sql, idParam(domainId));
}

Result<EffectiveMailboxConfig> ConfigStore::GetEffectiveMailbox(Deadline deadline, int64_t mailboxId) const {
    static const std::string sql = selectSql<EffectiveMailboxConfig>("effective_mailbox_config", "mailbox_id = $1");
    return selectOne<EffectiveMailboxConfig>(*pool_, deadline, sql, idParam(mailboxId));
}

}  // namespace twql::store
