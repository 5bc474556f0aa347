/*
 * Implements MailboxStore over the table `mailboxes`: requirePool, then one parameterised
 * statement per operation. Get and UpdateState select the credential column. The listings go
 * through kMailboxList, which selects empty text in its place, so records from listPage and
 * listBatches carry an empty Password. List uses kSelectColumns with the listing's order, so its
 * records do carry the credential. The JSON writers leave the credential out whichever path a
 * record took.
 */
#include "store/mailbox_store.h"

#include "core/json_record.h"
#include "store/require_pool.h"
#include "store/row_reading.h"

namespace twql::store {

namespace {

// This column order fixes the indexes readMailbox reads: id 0, domain_id 1, username 2, password
// 3, quota 4, active 5, created_at 6.
constexpr std::string_view kSelectColumns =
    "SELECT id, domain_id, username, password, quota, active, created_at FROM mailboxes";

Result<Mailbox> readMailbox(const QueryResult& r, int row) {
    Mailbox m;
    m.ID = r.int64(row, 0);
    m.DomainID = r.int64(row, 1);
    m.Username = r.text(row, 2);
    m.Password = r.text(row, 3);
    m.Quota = r.int64(row, 4);
    m.Active = r.boolean(row, 5);
    // Only created_at is checked; a timestamp that does not convert fails the whole record.
    auto created = readTimestamp(r, row, 6);
    if (!created) return std::unexpected(created.error());
    m.CreatedAt = std::move(*created);
    return m;
}

// A listing never answers the credential, so it is not read: a fifth of each row's bytes.
constexpr ListQuery kMailboxList{
    "SELECT id, domain_id, username, '' AS password, quota, active, created_at FROM mailboxes", "username", 2};

// The members of the JSON form (no credential), in order.
template <class Out>
void writeRecord(Out& out, const Mailbox& m) {
    out.put("id", m.ID), out.put("domain_id", m.DomainID), out.put("username", m.Username);
    out.put("quota", m.Quota), out.put("active", m.Active), out.put("created_at", m.CreatedAt);
}

}  // namespace

OrderedJson toJson(const Mailbox& m) {
    JsonRecordTree tree;
    writeRecord(tree, m);
    return tree.take();
}

void appendJsonText(std::string& out, const Mailbox& m) {
    JsonRecordText text(out);
    writeRecord(text, m);
}

Result<Mailbox> MailboxStore::Create(Deadline deadline, Mailbox m) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    // Binds five parameters in column order to $1 through $5. The caller's Active is stored as
    // given, unlike DomainStore::Create.
    params.int64(m.DomainID).text(m.Username).text(m.Password).int64(m.Quota).boolean(m.Active);
    auto r = (*pool)->queryRow(
        "INSERT INTO mailboxes (domain_id, username, password, quota, active) VALUES ($1, $2, $3, $4, $5) "
        "RETURNING id, created_at",
        params, deadline);
    if (!r) return std::unexpected(r.error());
    // Only ID and CreatedAt come from the database; every other field of the returned record is
    // the argument as passed, Password included.
    m.ID = r->int64(0, 0);
    auto created = readTimestamp(*r, 0, 1);
    if (!created) return std::unexpected(created.error());
    m.CreatedAt = std::move(*created);
    return m;
}

Result<std::vector<Mailbox>> MailboxStore::List(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    // Selects the full columns, password included, but orders them like the listing: username,
    // then id.
    auto r = (*pool)->exec(fmt::format("{} {}", kSelectColumns, listOrder(kMailboxList)), {}, deadline);
    if (!r) return std::unexpected(r.error());
    return readRows(*r, readMailbox);
}

Result<Page<Mailbox>> MailboxStore::listPage(Deadline deadline, const std::optional<PageKey>& after,
                                             int64_t limit) const {
    // Page keys read username at column 2. Password is empty here because the listing selects ''
    // at column 3.
    return readPage<Mailbox>(*pool_, kMailboxList, after, limit, deadline, readMailbox);
}

Result<std::unique_ptr<ListReader<Mailbox>>> MailboxStore::listBatches(Deadline deadline) const {
    return readList<Mailbox>(*pool_, kMailboxList, deadline, readMailbox);
}

Result<Mailbox> MailboxStore::Get(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id);
    auto r = (*pool)->queryRow(std::string(kSelectColumns) + " WHERE id = $1", params, deadline);
    if (!r) return std::unexpected(r.error());
    return readMailbox(*r, 0);
}

Result<void> MailboxStore::Delete(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id);
    auto n = (*pool)->execCount("DELETE FROM mailboxes WHERE id = $1", params, deadline);
    if (!n) return std::unexpected(n.error());
    // Zero deleted rows means no mailbox had this id.
    if (*n == 0) return fail("mailbox not found");
    return {};
}

Result<void> MailboxStore::UpdatePassword(Deadline deadline, int64_t id, const std::string& storedCredential) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    // The credential is $1 and the id is $2, the reverse of the other statements.
    params.text(storedCredential).int64(id);
    auto n = (*pool)->execCount("UPDATE mailboxes SET password = $1 WHERE id = $2", params, deadline);
    if (!n) return std::unexpected(n.error());
    // Zero updated rows means no mailbox had this id; the credential is then not stored anywhere.
    if (*n == 0) return fail("mailbox not found");
    return {};
}

Result<Mailbox> MailboxStore::UpdateState(Deadline deadline, int64_t id, std::optional<bool> active,
                                          std::optional<int64_t> quota) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    // nullable binds an empty optional as NULL, and the casts give those NULLs a type. COALESCE
    // then keeps the stored value. For example, active false with no quota changes only active;
    // passing neither still matches the row and returns it unchanged.
    params.int64(id).nullable(active).nullable(quota);
    auto r = (*pool)->queryRow(
        "UPDATE mailboxes SET active = COALESCE($2::boolean, active), quota = COALESCE($3::bigint, quota) "
        "WHERE id = $1 RETURNING id, domain_id, username, password, quota, active, created_at",
        params, deadline);
    // An id with no row gives no result row, which queryRow reports as the no-rows error.
    if (!r) return std::unexpected(r.error());
    return readMailbox(*r, 0);
}

}  // namespace twql::store
