/*
 * Routes requests to handler chains. RouteGroups register routes with their prefix and their
 * middleware. dispatch() picks the same-method route whose pattern matches with the most static
 * segments. It then runs the global middleware, the route's middleware, a body gate and the
 * handler through Context::next(). An unmatched path gets a trailing-slash redirect or a 404, and
 * each answer's status is counted for its route or as unmatched.
 */
#include "http/router.h"

#include <exception>
#include <stdexcept>

#include "core/config.h"
#include "core/log_text.h"
#include "core/strings.h"

namespace twql::http {

namespace {

// Drops one leading slash and splits on every other slash, keeping empty segments: "/a//b/" gives
// "a", "", "b", "", and both "" and "/" give one empty segment.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    size_t i = 0;
    if (!path.empty() && path.front() == '/') i = 1;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) {
            parts.emplace_back(path.substr(i));
            break;
        }
        parts.emplace_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return parts;
}

// Matches pattern segments against a path. Returns the number of static segments
// matched (for preferring static routes over parameter routes), or -1.
int matchSegments(const std::vector<std::string>& pattern, std::string_view path,
                  std::map<std::string, std::string>* params) {
    std::vector<std::string> parts = splitPath(path);
    int statics = 0;
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const std::string& seg = pattern[i];
        if (!seg.empty() && seg.front() == '*') {
            // Catch-all: the rest of the path including its leading slash.
            std::string rest;
            for (size_t k = i; k < parts.size(); ++k) rest += "/" + parts[k];
            // "/files" fails here, while "/files/" matches with rest "/" because its empty last
            // segment counts.
            if (i >= parts.size()) return -1;
            found[seg.substr(1)] = rest;
            if (params) *params = std::move(found);
            return statics;
        }
        if (i >= parts.size()) return -1;
        if (!seg.empty() && seg.front() == ':') {
            // A parameter never binds an empty segment, so "/users/" does not match "/users/:id".
            if (parts[i].empty()) return -1;
            found[seg.substr(1)] = parts[i];
            continue;
        }
        if (seg != parts[i]) return -1;
        ++statics;
    }
    if (parts.size() != pattern.size()) return -1;
    if (params) *params = std::move(found);
    return statics;
}

void notFound(Context& c) {
    c.res.text(404, "text/plain", "404 page not found");
}

// A body counts as announced when some bytes are already read, a Transfer-Encoding is given, or
// Content-Length holds anything other than zeros; "0" and "000" announce none.
bool announcesBody(const Request& req) {
    if (!req.body.empty() || !req.header("Transfer-Encoding").empty()) return true;
    std::string length = req.header("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// The media type of a Content-Type value: before any parameter, blanks trimmed, lower case.
std::string mediaType(std::string_view contentType) {
    // For example, "Application/JSON ; charset=utf-8" gives "application/json".
    std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
    return toLowerAscii(type);
}

// Runs right before the handler: refuses a body the route cannot bind, then reads it
// within the route's limit.
Handler bodyGate(std::size_t limit, BodyKind kind) {
    return [limit, kind](Context& c) {
        // Only JSON routes check the type, and only when a body is announced, so a POST without a
        // body needs no Content-Type.
        if (kind == BodyKind::Json && announcesBody(c.req) &&
            mediaType(c.req.header("Content-Type")) != "application/json")
            return c.abortWithError(415, "Content-Type must be application/json");
        BodyStatus status = BodyStatus::Ok;
        // readBody is cleared after its one use. A body that is already present is only checked
        // against the limit.
        if (c.req.readBody) {
            status = c.req.readBody(limit);
            c.req.readBody = nullptr;
        } else if (c.req.body.size() > limit) {
            status = BodyStatus::TooLarge;
        }
        if (status == BodyStatus::TooLarge) return c.abortWithError(413, "request body too large");
        if (status == BodyStatus::Gone) {
            c.res.empty(400);
            c.abort();
        }
    };
}

}  // namespace

// index_ advances before each call, so a handler that calls next() itself runs the rest of the
// chain inside that call, and this loop then finds nothing left. The loop stops once the context
// is aborted.
void Context::next() {
    while (!aborted_ && chain_ != nullptr && index_ < chain_->size()) {
        const Handler& h = (*chain_)[index_];
        ++index_;
        h(*this);
    }
}

RouteGroup& RouteGroup::use(Handler middleware) {
    middleware_.push_back(std::move(middleware));
    return *this;
}

// The group's middleware is copied when the route is registered, so middleware added to the group
// later does not reach routes registered before it.
RouteGroup& RouteGroup::handle(std::string_view method, std::string_view path, Handler handler) {
    std::string full = prefix_ + std::string(path);
    if (full.empty()) full = "/";
    std::vector<Handler> chain = middleware_;
    chain.push_back(std::move(handler));
    router_->add(std::string(method), full, std::move(chain));
    return *this;
}

Router::Router() {
    groups_.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(this, "", {})));
    root_ = groups_.back().get();
}

void Router::setBodyLimit(std::string_view method, std::string_view pattern, std::size_t bytes) {
    bodyLimits_[{std::string(method), std::string(pattern)}] = bytes;
}

std::size_t Router::bodyLimit(std::string_view method, std::string_view pattern) const {
    auto it = bodyLimits_.find({std::string(method), std::string(pattern)});
    return it == bodyLimits_.end() ? kDefaultBodyLimit : it->second;
}

void Router::setBodyKind(std::string_view method, std::string_view pattern, BodyKind kind) {
    bodyKinds_[{std::string(method), std::string(pattern)}] = kind;
}

BodyKind Router::bodyKind(std::string_view method, std::string_view pattern) const {
    auto it = bodyKinds_.find({std::string(method), std::string(pattern)});
    if (it != bodyKinds_.end()) return it->second;
    return method == "POST" || method == "PUT" || method == "PATCH" ? BodyKind::Json : BodyKind::None;
}

void Router::use(Handler middleware) { global_.push_back(std::move(middleware)); }

RouteGroup& Router::group(std::string_view prefix) {
    groups_.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(this, std::string(prefix), {})));
    return *groups_.back();
}

// StatusCounts sits behind a unique_ptr so that the pointers handed out by routes() stay valid
// when routes_ reallocates.
void Router::add(std::string method, std::string pattern, std::vector<Handler> chain) {
    for (const Route& r : routes_)
        if (r.method == method && r.pattern == pattern)
            throw std::logic_error("route registered twice: " + method + " " + pattern);
    Route route{std::move(method), pattern, splitPath(pattern), std::move(chain), std::make_unique<StatusCounts>()};
    routes_.push_back(std::move(route));
}

std::vector<Router::RouteInfo> Router::routes() const {
    std::vector<RouteInfo> out;
    out.reserve(routes_.size());
    for (const Route& r : routes_) out.push_back(RouteInfo{r.method, r.pattern, r.answers.get()});
    return out;
}

// Only a strictly higher score replaces best, so among equal scores the route registered first
// wins. For "/users/me", the pattern "/users/me" scores 2 and "/users/:id" scores 1.
const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::map<std::string, std::string>* params) const {
    const Route* best = nullptr;
    int bestScore = -1;
    std::map<std::string, std::string> bestParams;
    for (const Route& r : routes_) {
        if (r.method != method) continue;
        std::map<std::string, std::string> p;
        int score = matchSegments(r.segments, path, &p);
        if (score > bestScore) {
            best = &r;
            bestScore = score;
            bestParams = std::move(p);
        }
    }
    if (best && params) *params = std::move(bestParams);
    return best;
}

void Router::dispatch(Request& req, Response& res) const {
    std::map<std::string, std::string> params;
    const Route* route = match(req.method, req.path, &params);

    if (route == nullptr && req.path != "/" && !req.path.empty()) {
        // Trailing-slash redirect, answered before any middleware.
        std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
        if (!alt.empty() && match(req.method, alt, nullptr) != nullptr) {
            std::string location = alt;
            if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
            // GET gets 301; other methods get 307, which keeps the method and the body.
            res.redirect(req.method == "GET" ? 301 : 307, location);
            unmatched_->count(res.status);
            return;
        }
    }

    std::vector<Handler> chain = global_;
    if (route != nullptr) {
        req.params = std::move(params);
        // The gate goes between the route's middleware and its final handler, so all middleware
        // runs before any body is read.
        chain.insert(chain.end(), route->chain.begin(), route->chain.end() - 1);
        chain.push_back(bodyGate(bodyLimit(route->method, route->pattern), bodyKind(route->method, route->pattern)));
        chain.push_back(route->chain.back());
    } else {
        chain.push_back(notFound);
    }

    Context ctx(req, res, &chain);
    try {
        ctx.next();
    } catch (const std::exception& e) {
        stderrLine("exception in a handler, answered 500: " + escapedForLog(req.method) + " " +
                   escapedForLog(req.path) + ": " + e.what());
        // An exception discards whatever was written, including a stream writer and the
        // Content-Type, and leaves a bare 500.
        res.status = 500;
        res.body.clear();
        res.stream = nullptr;
        res.removeHeader("Content-Type");
        res.written = true;
    } catch (...) {
        stderrLine("exception in a handler, answered 500: " + escapedForLog(req.method) + " " +
                   escapedForLog(req.path) + ": unknown exception");
        res.status = 500;
        res.body.clear();
        res.stream = nullptr;
        res.removeHeader("Content-Type");
        res.written = true;
    }
    (route != nullptr ? *route->answers : *unmatched_).count(res.status);
}

}  // namespace twql::http
