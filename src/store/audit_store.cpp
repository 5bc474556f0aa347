#include "store/audit_store.h"

#include "store/require_pool.h"
#include "store/timestamps.h"

namespace twql::store {

OrderedJson toJson(const AuditEntry& e) {
    OrderedJson j;
    j["id"] = e.id;
    j["actor"] = e.actor;
    j["method"] = e.method;
    j["path"] = e.path;
    j["status_code"] = e.status_code;
    j["ip"] = e.ip;
    j["timestamp"] = e.timestamp;
    return j;
}

Result<void> AuditStore::Insert(Deadline deadline, const std::string& actor, const std::string& method,
                                const std::string& path, int statusCode, const std::string& ip) const {
    auto pool = pool_->Get();
    if (!pool) return {};
    Params params;
    params.text(actor).text(method).text(path).int32(statusCode).text(ip);
    auto r = pool->exec(
        "INSERT INTO audit_logs (actor, method, path, status_code, ip)\n\t\t VALUES ($1, $2, $3, $4, $5)", params,
        deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::vector<AuditEntry>> AuditStore::List(Deadline deadline, int64_t limit) const {
    std::vector<AuditEntry> entries;
    auto pool = pool_->Get();
    if (!pool) return entries;
    if (limit <= 0) limit = 100;
    if (limit > 1000) limit = 1000;
    Params params;
    params.int64(limit);
    auto r = pool->exec(
        "SELECT id, actor, method, path, status_code, ip, timestamp FROM audit_logs ORDER BY timestamp DESC LIMIT $1",
        params, deadline);
    if (!r) return std::unexpected(r.error());
    for (int row = 0; row < r->rows(); ++row) {
        AuditEntry e;
        e.id = r->int64(row, 0);
        e.actor = r->text(row, 1);
        e.method = r->text(row, 2);
        e.path = r->text(row, 3);
        e.status_code = r->int32(row, 4);
        e.ip = r->text(row, 5);
        auto ts = rfc3339FromTimestamp(r->text(row, 6));
        if (!ts) return std::unexpected(ts.error());
        e.timestamp = *ts;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace twql::store
