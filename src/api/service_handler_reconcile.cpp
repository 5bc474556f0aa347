// ServiceHandler's reconcile endpoint: runs a whole reconcile on the request's thread
// (after any run under way) and answers with its log lines.
#include <string>
#include <vector>

#include "api/service_handler.h"
#include "mailconf/reconcile.h"

namespace twql::api {

void ServiceHandler::ReconcileConfig(http::Context& c) const {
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

}  // namespace twql::api
