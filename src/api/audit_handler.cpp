#include "api/audit_handler.h"

#include <charconv>
#include <chrono>

#include "api/list_answer.h"
#include "core/config.h"

namespace twql::api {

void AuditHandler::List(http::Context& c) const {
    int64_t limit = 100;
    std::string text = c.req.queryValue("limit");
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && parsed > 0) limit = parsed;
    auto after = readPageCursor(c.req);
    if (!after) return c.res.error(400, after.error().message);
    // The trail has always been answered a page at a time (newest first, `limit` forgiving
    // as it always was); the cursor of the next page is given to those who ask for pages.
    auto page = store_.listPage(c.req.deadline, *after, limit);
    if (page && !c.req.hasQuery("limit") && !*after) page->next.reset();
    answerPage(c, "entries", page, after->has_value());
}

http::Handler auditMiddleware(std::shared_ptr<store::AuditStore> store) {
    return [store = std::move(store)](http::Context& c) {
        c.next();
        const std::string& method = c.req.method;
        if (method == "GET" || method == "HEAD" || method == "OPTIONS") return;
        std::string actor = c.req.value("username");
        if (actor.empty() && c.req.value("auth_method") == "api_key") actor = "api_key";
        int status = c.res.written ? c.res.status : 200;
        // A handler may name its action more closely than the path ("?dry_run=1").
        std::string path = c.req.value("audit_path");
        if (path.empty()) path = c.req.path;
        auto r = store->Insert(Deadline::after(std::chrono::seconds(2)), actor, method, path, status,
                               c.req.remoteAddr);
        if (!r) stderrLine("audit insert: " + r.error().message);
    };
}

}  // namespace twql::api
