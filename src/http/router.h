// Method + path routing with ":name" and "*name" parameters, route groups with their own
// middleware, and the client-visible rules: unknown path or method → 404
// "404 page not found" after the global middleware; a path that differs from a route
// only by a trailing slash is redirected (301 for GET, 307 otherwise) before any
// middleware; an exception in a handler → 500 with an empty body, served on.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.h"
#include "http/request.h"
#include "http/response.h"

namespace twql::http {

// Request bodies larger than this are refused with 413 unless the route allows more.
inline constexpr std::size_t kDefaultBodyLimit = 1u << 20;

// What a route binds from the body. POST, PUT and PATCH routes bind JSON unless declared
// otherwise; other methods bind nothing. A JSON route refuses a body of any other
// Content-Type with 415 before reading it: a page on another site can send text/plain or
// a form without a preflight, never application/json.
enum class BodyKind { None, Json, Form };

// Answers given, by status class: [0] counts 1xx, ... [4] counts 5xx.
struct StatusCounts {
    std::array<metrics::Counter, 5> byClass;
    void count(int status) {
        if (status >= 100 && status < 600) byClass[static_cast<std::size_t>(status / 100 - 1)].add();
    }
};

class Context;
using Handler = std::function<void(Context&)>;

// One request travelling down its chain of middleware and handler.
class Context {
public:
    Context(Request& req, Response& res, const std::vector<Handler>* chain) : req(req), res(res), chain_(chain) {}

    Request& req;
    Response& res;

    // Runs the rest of the chain (middleware that wants to act after the handler).
    void next();
    // Stops the chain: nothing after the current middleware runs.
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }

    // Answer and stop the chain.
    void abortWithError(int status, std::string_view message) {
        res.error(status, message);
        abort();
    }

private:
    const std::vector<Handler>* chain_;
    size_t index_ = 0;
    bool aborted_ = false;
    friend class Router;
};

class Router;

class RouteGroup {
public:
    RouteGroup& use(Handler middleware);
    RouteGroup& handle(std::string_view method, std::string_view path, Handler handler);
    RouteGroup& GET(std::string_view path, Handler h) { return handle("GET", path, std::move(h)); }
    RouteGroup& HEAD(std::string_view path, Handler h) { return handle("HEAD", path, std::move(h)); }
    RouteGroup& POST(std::string_view path, Handler h) { return handle("POST", path, std::move(h)); }
    RouteGroup& PUT(std::string_view path, Handler h) { return handle("PUT", path, std::move(h)); }
    RouteGroup& PATCH(std::string_view path, Handler h) { return handle("PATCH", path, std::move(h)); }
    RouteGroup& DELETE(std::string_view path, Handler h) { return handle("DELETE", path, std::move(h)); }

private:
    friend class Router;
    RouteGroup(Router* router, std::string prefix, std::vector<Handler> middleware)
        : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    std::vector<Handler> middleware_;
};

class Router {
public:
    Router();

    // Global middleware: runs for every request, also those that match no route.
    void use(Handler middleware);
    // Routes registered after a group is created get the middleware it has by then.
    RouteGroup& group(std::string_view prefix);
    RouteGroup& root() { return *root_; }

    void handle(std::string_view method, std::string_view path, Handler handler) {
        root_->handle(method, path, std::move(handler));
    }

    // A larger body limit for one route (method and full pattern), for routes whose
    // bodies are large by nature. May be set before the route is registered. The body is
    // read only once the global and group middleware (allowlist, authentication) have
    // passed the request; larger bodies answer 413 without being read.
    void setBodyLimit(std::string_view method, std::string_view pattern, std::size_t bytes);
    std::size_t bodyLimit(std::string_view method, std::string_view pattern) const;

    // Declares what one route binds from its body, where it differs from its method's default.
    void setBodyKind(std::string_view method, std::string_view pattern, BodyKind kind);
    BodyKind bodyKind(std::string_view method, std::string_view pattern) const;

    // The whole pipeline for one request, access log excluded.
    void dispatch(Request& req, Response& res) const;

    // Route listing, for tests, the start-up log and the metrics scrape.
    size_t routeCount() const { return routes_.size(); }
    struct RouteInfo {
        std::string method;
        std::string pattern;
        const StatusCounts* answers;
    };
    std::vector<RouteInfo> routes() const;
    // Requests that matched no route, trailing-slash redirects among them.
    const StatusCounts& unmatchedAnswers() const { return *unmatched_; }

private:
    friend class RouteGroup;
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        std::vector<Handler> chain;  // group middleware + handler (global middleware prepended at dispatch)
        std::unique_ptr<StatusCounts> answers;  // counted after the chain ran, without a lock
    };
    void add(std::string method, std::string pattern, std::vector<Handler> chain);
    const Route* match(std::string_view method, std::string_view path, std::map<std::string, std::string>* params) const;
    bool hasMethodRoutes(std::string_view method) const;

    std::map<std::pair<std::string, std::string>, std::size_t> bodyLimits_;
    std::map<std::pair<std::string, std::string>, BodyKind> bodyKinds_;
    std::vector<Handler> global_;
    std::vector<Route> routes_;
    std::unique_ptr<StatusCounts> unmatched_ = std::make_unique<StatusCounts>();
    std::vector<std::unique_ptr<RouteGroup>> groups_;
    RouteGroup* root_;
};

}  // namespace twql::http
