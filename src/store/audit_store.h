// The audit trail's rows: one per changing /api/v1 request. Without a pool, inserting
// does nothing and listing is empty, both successfully: auditing never blocks setup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"
#include "store/list_page.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

using db::PoolRef;

struct AuditEntry {
    int64_t id = 0;
    std::string actor;
    std::string method;
    std::string path;
    int status_code = 0;
    std::string ip;
    std::string timestamp;  // RFC 3339
};

OrderedJson toJson(const AuditEntry& e);
// The same object as compact text, appended to `out`.
void appendJsonText(std::string& out, const AuditEntry& e);

// `value` cut to `width` characters of UTF-8, with bytes that are not UTF-8 (or NUL)
// replaced by U+FFFD, so that it always fits its audit column.
std::string fitAuditValue(std::string_view value, size_t width);

class AuditStore {
public:
    explicit AuditStore(std::shared_ptr<PoolRef> pool) : pool_(std::move(pool)) {}

    Result<void> Insert(Deadline deadline, const std::string& actor, const std::string& method, const std::string& path,
                        int statusCode, const std::string& ip) const;

    // Newest first; limit ≤ 0 → 100, above 1000 → 1000.
    Result<std::vector<AuditEntry>> List(Deadline deadline, int64_t limit) const;
    // List's order a page at a time after `after` (none: the newest), the limit as List's.
    Result<Page<AuditEntry>> listPage(Deadline deadline, const std::optional<PageKey>& after, int64_t limit) const;

private:
    std::shared_ptr<PoolRef> pool_;
};

}  // namespace twql::store
