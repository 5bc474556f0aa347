#include "http/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "core/strings.h"
#include "core/time_format.h"

namespace twql::http {

namespace {

// A v4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; report the plain form.
std::string normalisePeer(const std::string& addr) {
    constexpr std::string_view mapped = "::ffff:";
    if (addr.size() > mapped.size() && equalFoldAscii(std::string_view(addr).substr(0, mapped.size()), mapped)) {
        std::string rest = addr.substr(mapped.size());
        in_addr v4{};
        if (::inet_pton(AF_INET, rest.c_str(), &v4) == 1) return rest;
    }
    return addr;
}

Request toRequest(const httplib::Request& in) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    auto q = in.target.find('?');
    if (q != std::string::npos) {
        req.rawQuery = in.target.substr(q + 1);
        httplib::Params query;
        httplib::detail::parse_query_text(req.rawQuery, query);
        for (auto& [k, v] : query) req.query.emplace(k, v);
    }
    for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
    req.body = in.body;
    req.remoteAddr = normalisePeer(in.remote_addr);
    for (const auto& [name, part] : in.files) {
        if (part.filename.empty())
            req.formFields.emplace(name, part.content);
        else
            req.formFiles.emplace(name, FormFile{part.filename, part.content_type, part.content});
    }
    if (!in.is_multipart_form_data()) {
        std::string ct = in.get_header_value("Content-Type");
        if (startsWith(toLowerAscii(ct), "application/x-www-form-urlencoded")) {
            httplib::Params form;
            httplib::detail::parse_query_text(in.body, form);
            for (auto& [k, v] : form) req.formFields.emplace(k, v);
        }
    }
    return req;
}

class HttplibSink : public StreamSink {
public:
    explicit HttplibSink(httplib::DataSink& sink) : sink_(sink) {}
    bool write(std::string_view data) override {
        if (!sink_.is_writable()) return false;
        return sink_.write(data.data(), data.size());
    }

private:
    httplib::DataSink& sink_;
};

std::string accessLine(const Request& req, int status, std::chrono::nanoseconds latency) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
    std::string lat = us < 1000 ? fmt::format("{}µs", us) : fmt::format("{:.3f}ms", us / 1000.0);
    return fmt::format("[HTTP] {} | {:3} | {:>12} | {:>15} | {:<7} \"{}\"\n",
                       formatStderrTime(std::chrono::system_clock::now()), status, lat, req.remoteAddr, req.method,
                       req.path);
}

std::string describeErrno(int err) {
    switch (err) {
        case EADDRINUSE: return "address already in use";
        case EACCES: return "permission denied";
        case EADDRNOTAVAIL: return "cannot assign requested address";
        default: {
            std::string s = std::strerror(err);
            if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
            return s;
        }
    }
}

// Binds a throwaway socket the way the server will, to report a failure with its cause
// (the protocol library only says that binding failed).
Result<void> probeBind(const std::string& host, int port, const std::string& addr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return failf("listen tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc));
    int err = 0;
    for (addrinfo* rp = res; rp != nullptr; rp = rp->ai_next) {
        int fd = ::socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, rp->ai_addr, rp->ai_addrlen) == 0) {
            ::close(fd);
            ::freeaddrinfo(res);
            return {};
        }
        err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return failf("listen tcp {}: bind: {}", addr, describeErrno(err));
}

}  // namespace

Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
    std::string host;
    std::string port;
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
            return failf("address {}: missing port in address", addr);
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        auto colon = addr.rfind(':');
        if (colon == std::string::npos) return failf("address {}: missing port in address", addr);
        host = addr.substr(0, colon);
        if (host.find(':') != std::string::npos) return failf("address {}: too many colons in address", addr);
        port = addr.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return failf("address {}: invalid port", addr);
    int p = std::stoi(port);
    if (p > 65535) return failf("address {}: invalid port", addr);
    return std::pair{host, p};
}

struct HttpServer::Impl {
    const Router& router;
    ServerOptions options;
    httplib::Server server;
    std::atomic<size_t> activeStreams{0};
    std::string addr;

    Impl(const Router& r, ServerOptions o) : router(r), options(o) {}

    void handle(const httplib::Request& in, httplib::Response& out) {
        auto started = std::chrono::steady_clock::now();
        Request req = toRequest(in);
        Response res;
        router.dispatch(req, res);
        // The library's default headers (the security headers) stay unless we set our own
        // value, so answers that bypass the middleware (redirects) carry them too.
        out.status = res.status;
        for (const auto& [k, v] : res.headers) out.headers.erase(k);
        for (const auto& [k, v] : res.headers) out.headers.emplace(k, v);
        if (res.stream) {
            if (activeStreams.fetch_add(1) >= options.maxConcurrentStreams) {
                activeStreams.fetch_sub(1);
                out.status = 503;
                out.headers.erase("Content-Type");
                out.set_content("{\"error\":\"too many open streams\"}", std::string(kJsonContentType));
            } else {
                std::string contentType = res.header("Content-Type");
                out.headers.erase("Content-Type");
                auto writer = std::move(res.stream);
                out.set_chunked_content_provider(
                    contentType.empty() ? "text/event-stream" : contentType,
                    [writer](size_t, httplib::DataSink& sink) {
                        HttplibSink ours(sink);
                        writer(ours);
                        sink.done();
                        return true;
                    },
                    [this](bool) { activeStreams.fetch_sub(1); });
            }
        } else if (!res.body.empty()) {
            out.body = std::move(res.body);
        }
        if (options.accessLog) {
            std::string line = accessLine(req, out.status, std::chrono::steady_clock::now() - started);
            [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        }
    }
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {
    auto& s = impl_->server;
    size_t threads = options.workerThreads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.set_payload_max_length(options.bodyLimitBytes);
    s.set_read_timeout(options.readTimeoutSeconds, 0);
    s.set_write_timeout(options.writeTimeoutSeconds, 0);
    s.set_keep_alive_timeout(options.keepAliveTimeoutSeconds);
    s.set_keep_alive_max_count(options.keepAliveMaxRequests);
    // Answers the library makes by itself (malformed request, body too large) still
    // carry the security headers.
    s.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
         "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), interest-cohort=()"},
    });
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& in, httplib::Response& out) { impl->handle(in, out); };
    s.Get(".*", handler);  // also HEAD
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    // Methods the library cannot route (CONNECT, TRACE) still get our 404.
    s.set_pre_routing_handler([impl](const httplib::Request& in, httplib::Response& out) {
        static const std::set<std::string> routed = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
        if (routed.count(in.method)) return httplib::Server::HandlerResponse::Unhandled;
        impl->handle(in, out);
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
        out.status = 500;
        out.body.clear();
    });
}

HttpServer::~HttpServer() { stop(); }

Result<int> HttpServer::bind(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return failf("listen tcp {}: {}", addr, hp.error().message);
    auto [host, port] = *hp;
    impl_->addr = addr;
    if (port != 0)
        if (auto probe = probeBind(host, port, addr); !probe) return std::unexpected(probe.error());
    // An empty host means every address, v4 and v6.
    std::string bindHost = host.empty() ? "::" : host;
    if (port == 0) {
        int bound = impl_->server.bind_to_any_port(bindHost);
        if (bound < 0 && host.empty()) bound = impl_->server.bind_to_any_port("0.0.0.0");
        if (bound < 0) return failf("listen tcp {}: bind failed", addr);
        return bound;
    }
    bool ok = impl_->server.bind_to_port(bindHost, port);
    if (!ok && host.empty()) ok = impl_->server.bind_to_port("0.0.0.0", port);
    if (!ok) return failf("listen tcp {}: bind failed", addr);
    return port;
}

Result<void> HttpServer::serve() {
    if (!impl_->server.listen_after_bind()) return failf("serve {}: listener closed", impl_->addr);
    return {};
}

Result<void> HttpServer::listenAndServe(const std::string& addr) {
    auto bound = bind(addr);
    if (!bound) return std::unexpected(bound.error());
    return serve();
}

void HttpServer::stop() {
    if (impl_ && impl_->server.is_running()) impl_->server.stop();
}

}  // namespace twql::http
