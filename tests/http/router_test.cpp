/*
 * Drives Router::dispatch directly with in-memory requests and responses, without a socket. The
 * fixture builds one router: global middleware that adds security headers and counts runs, plain
 * routes, a catch-all route, a throwing route, and an /api/v1 group. The group's middleware checks
 * X-Key, then wraps the handler to see its status. Routing, trailing-slash redirects, aborts and
 * exception handling are checked through that router. Separate routers test the JSON Content-Type
 * gate and the error body that RespondError writes.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/respond.h"
#include "http/router.h"
#include "http/security_headers.h"

using twql::http::Context;
using twql::http::Request;
using twql::http::Response;
using twql::http::Router;

namespace {

class RouterTest : public ::testing::Test {
protected:
    // Global middleware runs before group middleware, and each set runs in the order it was added.
    // The second group middleware calls next() and only reads the status afterwards, so
    // afterHandlerStatus changes only when the key check let the chain through.
    RouterTest() {
        router.use(twql::http::securityHeaders);
        router.use([this](Context&) { ++globalRuns; });
        router.handle("GET", "/dashboard", [](Context& c) { c.res.text(200, "text/plain", "dash"); });
        router.handle("POST", "/auth/login", [](Context& c) { c.res.text(200, "text/plain", "login"); });
        // The catch-all keeps the leading slash: "/ui/fonts/inter.css" gives "/fonts/inter.css"
        // and "/ui/" gives "/".
        router.handle("GET", "/ui/*filepath", [](Context& c) { c.res.text(200, "text/plain", c.req.param("filepath")); });
        router.handle("GET", "/boom", [](Context&) -> void { throw std::runtime_error("handler failed"); });
        auto& api = router.group("/api/v1");
        api.use([](Context& c) {
            // run() stores the header as "x-key" and it is read back as "X-Key", so header lookup
            // must ignore case.
            if (c.req.header("X-Key") != "k") c.abortWithError(401, "unauthorized");
        });
        api.use([this](Context& c) {
            c.next();
            afterHandlerStatus = c.res.status;
        });
        api.GET("/domains/:id", [](Context& c) { c.res.text(200, "text/plain", "id=" + c.req.param("id")); });
        // Each parameter route sits beside a longer sibling, and so does /dkim with /dkim/list.
        // Each one must match only its own path.
        api.GET("/domains/:id/effective", [](Context& c) { c.res.text(200, "text/plain", "eff=" + c.req.param("id")); });
        api.GET("/dkim/list", [](Context& c) { c.res.text(200, "text/plain", "list"); });
        api.GET("/dkim", [](Context& c) { c.res.text(200, "text/plain", "dkim"); });
    }

    Response run(const std::string& method, const std::string& path, const std::string& key = "",
                 const std::string& query = "") {
        Request req;
        req.method = method;
        req.path = path;
        req.rawQuery = query;
        // An empty key sends no header at all, so the refused case uses the value "wrong".
        if (!key.empty()) req.headers.emplace("x-key", key);
        Response res;
        router.dispatch(req, res);
        return res;
    }

    Router router;
    int globalRuns = 0;
    int afterHandlerStatus = 0;
};

}  // namespace

// An unknown method on a known path answers 404, never 405. A trailing slash redirects with 301
// for GET and 307 for POST, which keeps the method and body. "/ui" redirects to "/ui/" because
// only the catch-all exists. An empty :id is 404 rather than a redirect. An empty location means
// no Location header is expected.
TEST_F(RouterTest, AnswersOfTheRoutingRules) {
    struct Case {
        const char* method;
        const char* path;
        const char* key;
        int status;
        const char* body;
        const char* location;
    } cases[] = {
        {"GET", "/dashboard", "", 200, "dash", ""},
        {"DELETE", "/dashboard", "", 404, "404 page not found", ""},  // never 405
        {"GET", "/nothing", "", 404, "404 page not found", ""},
        {"GET", "/dashboard/", "", 301, "", "/dashboard"},
        {"POST", "/auth/login/", "", 307, "", "/auth/login"},
        {"GET", "/ui", "", 301, "", "/ui/"},
        {"GET", "/ui/", "", 200, "/", ""},
        {"GET", "/ui/fonts/inter.css", "", 200, "/fonts/inter.css", ""},
        {"GET", "/api/v1/domains/7", "k", 200, "id=7", ""},
        {"GET", "/api/v1/domains/7/effective", "k", 200, "eff=7", ""},
        {"GET", "/api/v1/dkim", "k", 200, "dkim", ""},
        {"GET", "/api/v1/dkim/list", "k", 200, "list", ""},
        {"GET", "/api/v1/domains/7", "wrong", 401, "{\"error\":\"unauthorized\"}", ""},
        {"POST", "/api/v1/nothing", "k", 404, "404 page not found", ""},
        {"GET", "/api/v1/domains/", "k", 404, "404 page not found", ""},
    };
    for (const auto& c : cases) {
        Response res = run(c.method, c.path, c.key);
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Location"), c.location);
    }
}

// The redirect is answered before any middleware runs: globalRuns stays 0. The query string is
// carried over into Location.
TEST_F(RouterTest, RedirectKeepsQueryAndRunsNoMiddleware) {
    Response res = run("GET", "/dashboard/", "", "a=1");
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), "/dashboard?a=1");
    EXPECT_EQ(globalRuns, 0);
}

// Global middleware runs for unmatched paths too, so a 404 carries the security headers. Two
// requests give two runs.
TEST_F(RouterTest, GlobalMiddlewareRunsForUnknownPathsWithSecurityHeaders) {
    for (const char* path : {"/nothing", "/dashboard"}) {
        Response res = run("GET", path);
        EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(res.header("Content-Security-Policy").empty());
        EXPECT_FALSE(res.header("Referrer-Policy").empty());
        EXPECT_FALSE(res.header("Permissions-Policy").empty());
    }
    EXPECT_EQ(globalRuns, 2);
}

// A bad key aborts before the wrapping middleware, so afterHandlerStatus stays 0. With the right
// key, that middleware sees 200 once next() returns.
TEST_F(RouterTest, AbortStopsTheChainBeforeLaterMiddleware) {
    run("GET", "/api/v1/domains/1", "bad");
    EXPECT_EQ(afterHandlerStatus, 0);
    run("GET", "/api/v1/domains/1", "k");
    EXPECT_EQ(afterHandlerStatus, 200);
}

// dispatch catches the exception and writes its message to stderr. It answers 500 with an empty
// body but keeps the headers that middleware set before the handler. The router keeps serving, as
// the following 200 shows.
TEST_F(RouterTest, HandlerExceptionBecomesEmpty500AndKeepsHeaders) {
    testing::internal::CaptureStderr();
    Response res = run("GET", "/boom");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_NE(err.find("handler failed"), std::string::npos);
    EXPECT_EQ(run("GET", "/dashboard").status, 200);
}

// A route that binds JSON refuses a body of any other type before reading it: a page on
// another site can send text/plain or a form without a preflight, never application/json.
TEST(JsonBodyGate, OtherContentTypesAnswer415UnreadWhereJsonIsBound) {
    Router router;
    std::string seen;
    // The echo records the body, so a passing case can check that the handler received exactly
    // what was sent.
    auto echo = [&seen](Context& c) {
        seen = c.req.body;
        c.res.text(200, "text/plain", "ran");
    };
    router.handle("POST", "/setup/create-admin", echo);
    router.handle("PUT", "/config", echo);
    router.handle("PATCH", "/mailboxes/:id/password", echo);
    // These routes set no body kind. The cases show POST, PUT and PATCH gated, while GET with any
    // Content-Type still runs.
    router.handle("GET", "/status", echo);
    struct Case {
        const char* method;
        const char* path;
        const char* contentType;  // "" for none
        const char* body;
        int status;
    } cases[] = {
        {"POST", "/setup/create-admin", "application/json", "{}", 200},
        {"POST", "/setup/create-admin", "Application/JSON; charset=utf-8", "{}", 200},
        {"POST", "/setup/create-admin", "text/plain;charset=UTF-8", "{}", 415},
        {"POST", "/setup/create-admin", "application/x-www-form-urlencoded", "a=b", 415},
        {"POST", "/setup/create-admin", "multipart/form-data; boundary=x", "--x--", 415},
        {"POST", "/setup/create-admin", "application/jsonp", "{}", 415},
        {"POST", "/setup/create-admin", "", "{}", 415},       // a body must say what it is
        {"POST", "/setup/create-admin", "text/plain", "", 200},  // nothing to bind
        {"PUT", "/config", "text/plain", "{}", 415},
        {"PATCH", "/mailboxes/3/password", "text/plain", "{}", 415},
        {"GET", "/status", "text/plain", "x", 200},  // binds nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " [" + c.contentType + "]");
        Request req;
        req.method = c.method;
        req.path = c.path;
        if (*c.contentType) req.headers.emplace("Content-Type", c.contentType);
        std::string body = c.body;
        // Content-Length is declared only for a non-empty body, so the "nothing to bind" case
        // reaches the handler even with text/plain.
        if (!body.empty()) req.headers.emplace("Content-Length", std::to_string(body.size()));
        bool read = false;
        // The body is read only when the router calls readBody. The flag shows whether it did, and
        // a 415 must be sent without calling it.
        req.readBody = [&req, &read, body](std::size_t) {
            read = true;
            req.body = body;
            return twql::http::BodyStatus::Ok;
        };
        seen.clear();
        Response res;
        router.dispatch(req, res);
        EXPECT_EQ(res.status, c.status);
        if (c.status == 415) {
            EXPECT_EQ(res.body, R"({"error":"Content-Type must be application/json"})");
            EXPECT_FALSE(read) << "the body was read";
        } else {
            EXPECT_EQ(seen, c.body);
        }
    }
}

// RespondError nests code and message under "error" and adds "hint" only when one is given. Called
// from group middleware, it also stops the chain: the /g/b handler never overwrites the body.
TEST(RespondError, HintLeftOutWhenEmpty) {
    Router router;
    router.handle("GET", "/a", [](Context& c) { twql::http::RespondError(c, 500, "internal_error", "boom"); });
    auto& g = router.group("/g");
    g.use([](Context& c) { twql::http::RespondError(c, 400, "validation_failed", "bad", "fix it"); });
    g.GET("/b", [](Context& c) { c.res.text(200, "text/plain", "must not run"); });
    Request a;
    a.method = "GET";
    a.path = "/a";
    Response ra;
    router.dispatch(a, ra);
    EXPECT_EQ(ra.body, R"({"error":{"code":"internal_error","message":"boom"}})");
    EXPECT_EQ(ra.header("Content-Type"), "application/json; charset=utf-8");
    Request b;
    b.method = "GET";
    b.path = "/g/b";
    Response rb;
    router.dispatch(b, rb);
    EXPECT_EQ(rb.status, 400);
    EXPECT_EQ(rb.body, R"({"error":{"code":"validation_failed","message":"bad","hint":"fix it"}})");
}
