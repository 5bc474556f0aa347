// The health report behind GET /health: database, Postfix, Dovecot and the mail disk,
// probed one after another under one overall deadline (2 s per check, 5 s in all).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/json_text.h"

namespace twql::db {
class Pool;
}

namespace twql::ops {

struct Check {
    std::string name;
    std::string status;   // "ok", "degraded", "down"
    std::string detail;   // omitted when empty
    std::string latency;  // omitted when empty
};

struct Report {
    std::string status;
    std::string version;
    std::string build;
    std::string generated_at;
    std::vector<Check> checks;
};

Report Probe(Deadline deadline, const std::shared_ptr<db::Pool>& pool, const std::string& mailBaseDir,
             const std::string& version, const std::string& build);

Check checkDatabase(Deadline deadline, const std::shared_ptr<db::Pool>& pool);
Check checkPostfix(Deadline deadline);
Check checkDovecot(Deadline deadline);
Check checkDiskSpace(const std::string& directory);

// Verdict over checks in order: degraded if any is degraded; the first down decides.
std::string overallStatus(const std::vector<Check>& checks);

// Status of a disk check from the free percentage.
std::string diskStatus(double freePercent);

std::string humanBytes(uint64_t n);

OrderedJson toJson(const Report& report);

}  // namespace twql::ops
