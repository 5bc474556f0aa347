/*
 * Builds the health report from four probes run in sequence: a database ping, the Postfix and
 * Dovecot status tools, and a statvfs of the mail directory. overallStatus then folds their
 * statuses into one, and toJson renders the report. Every timed probe shares the caller's deadline
 * and is capped by kCheckLimit, so a slow early probe leaves less time for the later ones.
 */
#include "ops/health_report.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "core/errno_text.h"
#include "core/host_path.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/time_format.h"
#include "db/pool.h"

namespace twql::ops {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(2);

// Runs a status tool with the per-check limit; detail from its output, or the error text.
Check runStatusTool(std::string name, std::vector<std::string> argv, Deadline deadline) {
    RunOptions opts;
    opts.argv = std::move(argv);
    opts.output = OutputMode::Combined;
    // The tool gets whichever ends first: the caller's deadline or two seconds from now.
    opts.deadline = deadline.min(Deadline::after(kCheckLimit));
    auto r = runTool(opts);
    if (!r) {
        std::string out(trimSpace(r.error().output));
        // A failing tool's own output is preferred as the detail; the error message is used only
        // when the tool printed nothing.
        return Check{std::move(name), "down", out.empty() ? r.error().error.message : out, ""};
    }
    return Check{std::move(name), "ok", std::string(trimSpace(r->output)), ""};
}

}  // namespace

Check checkDatabase(Deadline deadline, const std::shared_ptr<db::Pool>& pool) {
    if (!pool) return Check{"database", "down", "pool not initialized — setup wizard not yet completed", ""};
    // Latency times the ping alone and is reported only when the ping succeeds.
    auto started = std::chrono::steady_clock::now();
    auto r = pool->ping(deadline.min(Deadline::after(kCheckLimit)));
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (!r) return Check{"database", "down", r.error().message, ""};
    return Check{"database", "ok", "", formatMillisDuration(elapsed)};
}

Check checkPostfix(Deadline deadline) {
    if (!lookPath("postfix")) return Check{"postfix", "down", "postfix not installed", ""};
    return runStatusTool("postfix", {"postfix", "status"}, deadline);
}

Check checkDovecot(Deadline deadline) {
    if (!lookPath("dovecot")) return Check{"dovecot", "down", "dovecot not installed", ""};
    Check c = runStatusTool("dovecot", {"doveadm", "service", "status"}, deadline);
    // On success, the output's line count replaces the detail, so seven lines read "7 services
    // up".
    if (c.status == "ok") c.detail = fmt::format("{} services up", splitLines(c.detail).size());
    return c;
}

std::string diskStatus(double freePercent) {
    // The thresholds are strict: 0.5 gives down, 5 gives degraded, and exactly 10 gives ok.
    if (freePercent < 1) return "down";
    if (freePercent < 10) return "degraded";
    return "ok";
}

Check checkDiskSpace(const std::string& directory) {
    Check c{"disk:" + directory, "", "", ""};
    struct statvfs st {};
    // A path that cannot be read degrades the report but does not mark it down.
    if (::statvfs(hostPath(directory).c_str(), &st) != 0) {
        c.status = "degraded";
        c.detail = errnoText(errno);
        return c;
    }
    uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail counts the blocks free to unprivileged users, which can be fewer than all free
    // blocks; both sizes use f_frsize as their unit.
    uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (total == 0) {
        c.status = "degraded";
        c.detail = "could not determine disk size";
        return c;
    }
    // For example, 5 GiB free of 100 GiB gives 5.0% and the status degraded.
    double percent = static_cast<double>(free) / static_cast<double>(total) * 100.0;
    c.status = diskStatus(percent);
    c.detail = fmt::format("{:.1f}% free ({} of {})", percent, humanBytes(free), humanBytes(total));
    return c;
}

std::string overallStatus(const std::vector<Check>& checks) {
    std::string status = "ok";
    for (const Check& c : checks) {
        // The first down ends the scan; degraded only holds until then, and an empty list gives
        // ok.
        if (c.status == "down") return "down";
        if (c.status == "degraded") status = "degraded";
    }
    return status;
}

Report Probe(Deadline deadline, const std::shared_ptr<db::Pool>& pool, const std::string& mailBaseDir,
             const std::string& version, const std::string& build) {
    Report r;
    r.version = version;
    r.build = build;
    r.generated_at = formatRfc3339Seconds(std::chrono::system_clock::now());
    r.checks.push_back(checkDatabase(deadline, pool));
    r.checks.push_back(checkPostfix(deadline));
    r.checks.push_back(checkDovecot(deadline));
    r.checks.push_back(checkDiskSpace(mailBaseDir));
    r.status = overallStatus(r.checks);
    return r;
}

std::string humanBytes(uint64_t n) {
    constexpr uint64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10, TiB = GiB << 10;
    // Each unit is 1024 times the one below, and the largest unit that fits is used, so 1536 gives
    // "1.5 KiB" and 1023 gives "1023 B".
    if (n >= TiB) return fmt::format("{:.1f} TiB", static_cast<double>(n) / static_cast<double>(TiB));
    if (n >= GiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(GiB));
    if (n >= MiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(MiB));
    if (n >= KiB) return fmt::format("{:.1f} KiB", static_cast<double>(n) / static_cast<double>(KiB));
    return fmt::format("{} B", n);
}

OrderedJson toJson(const Report& report) {
    OrderedJson checks = OrderedJson::array();
    for (const Check& c : report.checks) {
        OrderedJson j;
        j["name"] = c.name;
        j["status"] = c.status;
        // Empty detail and latency fields are left out of the JSON rather than sent as empty
        // strings.
        if (!c.detail.empty()) j["detail"] = c.detail;
        if (!c.latency.empty()) j["latency"] = c.latency;
        checks.push_back(std::move(j));
    }
    OrderedJson j;
    j["status"] = report.status;
    j["version"] = report.version;
    j["build"] = report.build;
    j["generated_at"] = report.generated_at;
    j["checks"] = std::move(checks);
    return j;
}

}  // namespace twql::ops
