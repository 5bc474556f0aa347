// ServiceHandler's reconcile endpoint: runs a whole reconcile on the request's thread
// (after any run under way) and answers with its log lines; with ?dry_run=1 it runs the
// same steps on a scratch copy and answers what a real run would change.
#include <string>
#include <vector>

#include "api/service_handler.h"
#include "mailconf/reconcile.h"

namespace twql::api {

namespace {

OrderedJson dryRunJson(const mailconf::DryRunReport& report) {
    OrderedJson out;
    out["dry_run"] = true;
    out["changed"] = report.changesAnything();
    out["files"] = OrderedJson::array();
    for (const auto& file : report.files)
        out["files"].push_back(
            {{"path", file.path}, {"created", file.created}, {"changed", file.changed}, {"diff", file.diff}});
    out["postconf"] = OrderedJson::array();
    for (const auto& setting : report.settings)
        out["postconf"].push_back({{"name", setting.name}, {"old", setting.oldValue}, {"new", setting.newValue}});
    out["master_cf"] = {{"added", report.masterCfAdded}, {"removed", report.masterCfRemoved}};
    out["reloads"] = report.reloads;
    out["commands"] = report.commands;
    out["checks"] = OrderedJson::array();
    for (const auto& check : report.checks)
        out["checks"].push_back(
            {{"name", check.name}, {"command", check.command}, {"ok", check.ok}, {"output", check.output}});
    out["log"] = report.log;
    return out;
}

}  // namespace

void ServiceHandler::ReconcileConfig(http::Context& c) const {
    if (c.req.hasQuery("dry_run")) return ReconcileDryRun(c);
    std::vector<std::string> lines;
    auto done = mailconf::Reconcile([&](std::string_view line) { lines.emplace_back(line); });
    OrderedJson out;
    if (done) {
        out["message"] = "mail config applied";
        out["log"] = lines;
        return c.res.json(200, out);
    }
    out["error"] = done.error().message;
    // A run that failed before its first step (the credentials) has no log at all.
    out["log"] = lines.empty() ? OrderedJson(nullptr) : OrderedJson(lines);
    c.res.json(500, out);
}

void ServiceHandler::ReconcileDryRun(http::Context& c) const {
    if (c.req.query.count("dry_run") != 1 || c.req.queryValue("dry_run") != "1")
        return c.res.error(400, "dry_run: must be 1");
    // The audit trail tells a dry run from a run that changed the services.
    c.req.values["audit_path"] = c.req.path + "?dry_run=1";
    std::vector<std::string> lines;
    auto report = mailconf::reconcileDryRun([&](std::string_view line) { lines.emplace_back(line); });
    if (report) return c.res.json(200, dryRunJson(*report));
    OrderedJson out;
    out["error"] = report.error().message;
    out["log"] = lines.empty() ? OrderedJson(nullptr) : OrderedJson(lines);
    c.res.json(500, out);
}

}  // namespace twql::api
