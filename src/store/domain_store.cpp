/*
 * Implements DomainStore over the table `domains`. Most operations first ask requirePool for the
 * installed pool, return its error unchanged when none is connected, and then run one
 * parameterised statement. Whole rows are read through readDomain in the column order of
 * kSelectColumns, so every RETURNING list that feeds readDomain must keep that order. List,
 * listPage and listBatches share kDomainList and so give the same order. DomainIPMap builds on
 * List, while PickBalancedIP reads the pool directly because it never reports failure.
 */
#include "store/domain_store.h"

#include <arpa/inet.h>

#include <map>

#include "core/json_record.h"
#include "core/ip_address.h"
#include "core/name_checks.h"
#include "store/require_pool.h"
#include "store/row_reading.h"

namespace twql::store {

namespace {

// This column order fixes the indexes readDomain reads: id 0, name 1, active 2, outgoing_ip 3,
// created_at 4.
constexpr std::string_view kSelectColumns = "SELECT id, name, active, outgoing_ip, created_at FROM domains";

// Reads row `row` of a result with the columns of kSelectColumns.
Result<Domain> readDomain(const QueryResult& r, int row) {
    Domain d;
    d.ID = r.int64(row, 0);
    d.Name = r.text(row, 1);
    d.Active = r.boolean(row, 2);
    d.OutgoingIP = r.text(row, 3);
    // Only created_at is checked. If its text does not convert, the whole record fails.
    auto created = readTimestamp(r, row, 4);
    if (!created) return std::unexpected(created.error());
    d.CreatedAt = std::move(*created);
    return d;
}

// Sorted ascending by name, which is read back as text at column 1 for page keys. Through
// listOrder this gives "ORDER BY name, id", so equal names keep a fixed order by id.
constexpr ListQuery kDomainList{kSelectColumns, "name", 1};

// One member list feeds both the tree writer and the text writer, so toJson and appendJsonText
// give the same keys in the same order.
template <class Out>
void writeRecord(Out& out, const Domain& d) {
    out.put("id", d.ID), out.put("name", d.Name), out.put("active", d.Active);
    out.put("outgoing_ip", d.OutgoingIP), out.put("created_at", d.CreatedAt);
}

}  // namespace

OrderedJson toJson(const Domain& d) {
    JsonRecordTree tree;
    writeRecord(tree, d);
    return tree.take();
}

void appendJsonText(std::string& out, const Domain& d) {
    JsonRecordText text(out);
    writeRecord(text, d);
}

Result<Domain> DomainStore::Create(Deadline deadline, const std::string& name, const std::string& outgoingIP) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    // Binds in order to $1, $2 and $3; active is always bound true.
    params.text(name).boolean(true).text(outgoingIP);
    auto r = (*pool)->queryRow(
        "INSERT INTO domains (name, active, outgoing_ip) VALUES ($1, $2, $3) RETURNING id, created_at", params,
        deadline);
    if (!r) return std::unexpected(r.error());
    // Only id and created_at come back from the database; the other fields are filled from the
    // arguments rather than read back.
    Domain d;
    d.ID = r->int64(0, 0);
    d.Name = name;
    d.Active = true;
    d.OutgoingIP = outgoingIP;
    auto created = readTimestamp(*r, 0, 1);
    if (!created) return std::unexpected(created.error());
    d.CreatedAt = std::move(*created);
    return d;
}

Result<std::vector<Domain>> DomainStore::List(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    // No LIMIT: the whole table arrives in one result, in the listing's order.
    auto r = (*pool)->exec(fmt::format("{} {}", kSelectColumns, listOrder(kDomainList)), {}, deadline);
    if (!r) return std::unexpected(r.error());
    // readRows fails the whole list at the first row whose timestamp does not convert.
    return readRows(*r, readDomain);
}

Result<Page<Domain>> DomainStore::listPage(Deadline deadline, const std::optional<PageKey>& after,
                                           int64_t limit) const {
    // Uses the same ListQuery as List, so page keys compare on name, then id.
    return readPage<Domain>(*pool_, kDomainList, after, limit, deadline, readDomain);
}

Result<std::unique_ptr<ListReader<Domain>>> DomainStore::listBatches(Deadline deadline) const {
    return readList<Domain>(*pool_, kDomainList, deadline, readDomain);
}

Result<Domain> DomainStore::Get(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id);
    auto r = (*pool)->queryRow(std::string(kSelectColumns) + " WHERE id = $1", params, deadline);
    if (!r) return std::unexpected(r.error());
    // readDomain reads row 0; an id with no row is reported by queryRow as the no-rows error.
    return readDomain(*r, 0);
}

Result<Domain> DomainStore::GetByName(Deadline deadline, const std::string& name) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.text(name);
    auto r = (*pool)->queryRow(std::string(kSelectColumns) + " WHERE name = $1", params, deadline);
    if (!r) return std::unexpected(r.error());
    return readDomain(*r, 0);
}

Result<void> DomainStore::Delete(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id);
    // execCount gives the number of rows removed; 0 means the id matched nothing and becomes an
    // error instead of success.
    auto n = (*pool)->execCount("DELETE FROM domains WHERE id = $1", params, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("domain not found");
    return {};
}

Result<Domain> DomainStore::SetActive(Deadline deadline, int64_t id, bool active) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id).boolean(active);
    // The id is $1 and the flag is $2. The RETURNING list repeats kSelectColumns' order, so
    // readDomain can read it.
    auto r = (*pool)->queryRow(
        "UPDATE domains SET active = $2 WHERE id = $1 RETURNING id, name, active, outgoing_ip, created_at", params,
        deadline);
    if (!r) return std::unexpected(r.error());
    return readDomain(*r, 0);
}

Result<std::map<std::string, std::string>> DomainStore::DomainIPMap(Deadline deadline) const {
    auto domains = List(deadline);
    if (!domains) return std::unexpected(domains.error());
    std::map<std::string, std::string> out;
    for (const auto& d : *domains) {
        // Rows that fail either check are dropped without an error, so the map can hold fewer
        // domains than List returns.
        if (!validate::Hostname(d.Name)) continue;
        if (!d.OutgoingIP.empty() && !isIPAddress(d.OutgoingIP)) continue;
        // An empty address is kept as the value, meaning no dedicated sending address.
        out[d.Name] = d.OutgoingIP;
    }
    return out;
}

std::string DomainStore::PickBalancedIP(Deadline deadline, const std::vector<std::string>& candidates) const {
    if (candidates.empty()) return {};
    // Every candidate starts at 0, so a candidate no domain uses stays at 0 and beats any used
    // one. Duplicate candidates share one entry.
    std::map<std::string, int64_t> counts;
    for (const auto& c : candidates) counts[c] = 0;
    // A failed count leaves every candidate at 0: the first one is then the choice.
    if (auto pool = pool_->Get()) {
        // Without a pool the query is skipped, which also leaves every count at 0. Only non-empty
        // addresses are counted.
        auto r = pool->exec("SELECT outgoing_ip, COUNT(*) FROM domains WHERE outgoing_ip != '' GROUP BY outgoing_ip",
                            {}, deadline);
        if (r) {
            for (int row = 0; row < r->rows(); ++row) {
                auto it = counts.find(r->text(row, 0));
                // Counts for addresses that are not among the candidates are ignored.
                if (it != counts.end()) it->second = r->int64(row, 1);
            }
        }
    }
    // The strict < keeps the earliest candidate on a tie. For example, candidates A, B and C with
    // counts 3, 1 and 1 pick B.
    const std::string* choice = &candidates.front();
    for (const auto& c : candidates)
        if (counts[c] < counts[*choice]) choice = &c;
    return *choice;
}

}  // namespace twql::store
