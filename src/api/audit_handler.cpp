#include "api/audit_handler.h"

#include <charconv>
#include <chrono>

#include "core/config.h"

namespace twql::api {

void AuditHandler::List(http::Context& c) const {
    int64_t limit = 100;
    std::string text = c.req.queryValue("limit");
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && parsed > 0) limit = parsed;
    auto entries = store_.List(c.req.deadline, limit);
    if (!entries) return c.res.error(500, entries.error().message);
    OrderedJson list = OrderedJson::array();
    for (const auto& e : *entries) list.push_back(store::toJson(e));
    OrderedJson out;
    out["entries"] = std::move(list);
    c.res.json(200, out);
}

http::Handler auditMiddleware(std::shared_ptr<store::AuditStore> store) {
    return [store = std::move(store)](http::Context& c) {
        c.next();
        const std::string& method = c.req.method;
        if (method == "GET" || method == "HEAD" || method == "OPTIONS") return;
        std::string actor = c.req.value("username");
        if (actor.empty() && c.req.value("auth_method") == "api_key") actor = "api_key";
        int status = c.res.written ? c.res.status : 200;
        auto r = store->Insert(Deadline::after(std::chrono::seconds(2)), actor, method, c.req.path, status,
                               c.req.remoteAddr);
        if (!r) stderrLine("audit insert: " + r.error().message);
    };
}

}  // namespace twql::api
