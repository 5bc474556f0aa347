#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <microhttpd.h>

#include "core/fd.h"
#include "core/listen_socket.h"
#include "core/strings.h"
#include "http/access_log.h"
#include "http/security_headers.h"
#include "http/worker_pool.h"

namespace twql::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The peer's address without port; a v4 peer on a dual-stack socket is reported in
// plain form, not as ::ffff:a.b.c.d.
std::string peerAddress(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa == nullptr) return {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr v4{};
            std::memcpy(&v4, &a.s6_addr[12], 4);
            ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        } else {
            ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
        }
        return buf;
    }
    return {};
}

// The library cuts C strings at a NUL byte, so "mail%00.example.com" would reach a handler
// as "mail": the raw URI is searched for an encoded NUL, and headers and query values,
// read with the lengths the library gives, for any NUL they hold. (This library version
// ends a header value and the request line's URI at a raw NUL, so one there is not seen.)
bool holdsNul(const Request& req, std::string_view rawUri) {
    if (rawUri.find("%00") != std::string_view::npos) return true;
    auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    for (const auto& [k, v] : req.headers)
        if (nul(k) || nul(v)) return true;
    for (const auto& [k, v] : req.query)
        if (nul(k) || nul(v)) return true;
    return false;
}

// What the server keeps of one connection (the library's socket context).
struct PeerConnection {
    std::string address;
    bool pastCap = false;  // opened while its address had its share of connections
};

}  // namespace

metrics::Gauge& openHttpConnections() {
    static metrics::Gauge gauge;
    return gauge;
}

Result<std::size_t> connectionsPerAddressSetting(std::string_view value) {
    if (value.empty()) return kDefaultConnectionsPerAddress;
    std::size_t n = 0;
    bool digits = value.size() <= 5 && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) n = std::stoul(std::string(value));
    if (!digits || n < 1 || n > 10000) return fail("HTTP_MAX_CONNECTIONS_PER_ADDRESS must be a number from 1 to 10000");
    return n;
}

// One request between the library's event thread and a worker. The event thread owns the
// connection; the worker touches it only to resume it, and only while it is suspended.
struct Exchange {
    enum class Body { NotAsked, Wanted, Reading, Done, TooLarge, Abandoned };

    std::mutex mu;
    std::condition_variable cv;
    MHD_Connection* conn = nullptr;
    std::string rawUri;
    Request req;
    SteadyClock::time_point started = SteadyClock::now();
    bool dispatched = false;
    bool suspended = false;
    bool closed = false;  // the library is done with the connection
    Body body = Body::NotAsked;
    std::size_t bodyLimit = 0;
    SteadyClock::time_point bodyDeadline;
    std::string bodyBuf;
    MHD_PostProcessor* form = nullptr;
    std::multimap<std::string, std::string>::iterator lastField;
    std::multimap<std::string, FormFile>::iterator lastFile;
    MHD_Response* response = nullptr;
    unsigned statusForQueue = 200;
    bool queued = false;
    bool hasBody = false;   // the head announces a body
    bool pastHead = false;  // the library has been told to go on past the head

    ~Exchange() {
        if (form) MHD_destroy_post_processor(form);
        if (response) MHD_destroy_response(response);
    }
};

// A streamed answer: the handler's writer runs on a worker and queues pieces; the event
// thread sends them as chunks as soon as they are queued.
struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    MHD_Connection* conn = nullptr;
    std::deque<std::string> pieces;
    std::size_t offset = 0;  // into pieces.front()
    std::size_t queued = 0;
    bool done = false;
    bool gone = false;
    bool suspended = false;
    const std::atomic<bool>* stopping = nullptr;
};

class StreamWriter : public StreamSink {
public:
    explicit StreamWriter(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    bool write(std::string_view data) override {
        std::unique_lock lock(s_->mu);
        // A client that reads slowly holds the writer, not memory.
        s_->cv.wait(lock, [&] { return s_->gone || s_->stopping->load() || s_->queued < (1u << 20); });
        if (s_->gone || s_->stopping->load()) return false;
        if (data.empty()) return true;
        s_->pieces.emplace_back(data);
        s_->queued += data.size();
        wake();
        return true;
    }
    void finish() {
        std::lock_guard lock(s_->mu);
        s_->done = true;
        wake();
    }

private:
    void wake() {
        if (s_->suspended && !s_->gone) {
            s_->suspended = false;
            MHD_resume_connection(s_->conn);
        }
    }
    std::shared_ptr<Stream> s_;
};

struct HttpServer::Impl {
    const Router& router;
    ServerOptions options;
    Fd listenFd;  // ours until the library takes it
    std::string addr;
    MHD_Daemon* daemon = nullptr;
    std::unique_ptr<WorkerPool> workers;
    std::atomic<std::size_t> activeStreams{0};
    std::atomic<bool> stopping{false};
    std::atomic<long> inFlight{0};  // requests handed to workers and not yet handed back

    // Heads (and refused bodies) that must be complete by a deadline; the reaper shuts down
    // sockets past it.
    std::mutex connMu;
    std::unordered_map<MHD_Connection*, std::pair<int, SteadyClock::time_point>> headDeadlines;
    std::unordered_map<std::string, std::size_t> connectionsByAddress;
    std::condition_variable reaperCv;
    std::thread reaper;

    // serve() and stop() run on different threads: a stop that comes before serve() has
    // started the library must still end it, and stop() returns only once serve() has
    // torn everything down.
    std::mutex serveMu;
    std::condition_variable serveCv;
    bool stopRequested = false;  // under serveMu
    bool serving = false;        // under serveMu: serve() owns the library, the workers and the reaper

    Impl(const Router& r, ServerOptions o) : router(r), options(o) {}

    void expectHead(MHD_Connection* conn, int fd) {
        std::lock_guard lock(connMu);
        headDeadlines[conn] = {fd, SteadyClock::now() + std::chrono::seconds(options.headerTimeoutSeconds)};
    }
    void expectBodyEnd(MHD_Connection* conn, SteadyClock::time_point deadline) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        std::lock_guard lock(connMu);
        headDeadlines[conn] = {info->connect_fd, deadline};
    }
    void headArrived(MHD_Connection* conn) {
        std::lock_guard lock(connMu);
        headDeadlines.erase(conn);
    }
    void reapHeads() {
        std::unique_lock lock(connMu);
        while (!stopping) {
            reaperCv.wait_for(lock, std::chrono::milliseconds(250));
            auto now = SteadyClock::now();
            for (auto it = headDeadlines.begin(); it != headDeadlines.end();) {
                if (it->second.second <= now) {
                    // The library notices the shut-down socket and closes the connection;
                    // the entry goes first, so the descriptor is still the connection's.
                    ::shutdown(it->second.first, SHUT_RDWR);
                    it = headDeadlines.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // --- library callbacks (event thread) ---

    static void* onUri(void* cls, const char* uri, MHD_Connection*) {
        auto* impl = static_cast<Impl*>(cls);
        auto ex = new std::shared_ptr<Exchange>(std::make_shared<Exchange>());
        (*ex)->rawUri = uri ? uri : "";
        (void)impl;
        return ex;
    }

    static void onConnection(void* cls, MHD_Connection* conn, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        auto* impl = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            openHttpConnections().add(1);
            const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (info) impl->expectHead(conn, info->connect_fd);
            const MHD_ConnectionInfo* client = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            auto* peer = new PeerConnection{peerAddress(client ? client->client_addr : nullptr)};
            {
                std::lock_guard lock(impl->connMu);
                peer->pastCap = ++impl->connectionsByAddress[peer->address] > impl->options.maxConnectionsPerAddress;
            }
            *socketContext = peer;
        } else {
            openHttpConnections().add(-1);
            impl->headArrived(conn);
            auto* peer = static_cast<PeerConnection*>(*socketContext);
            if (peer == nullptr) return;
            {
                std::lock_guard lock(impl->connMu);
                auto it = impl->connectionsByAddress.find(peer->address);
                if (it != impl->connectionsByAddress.end() && --it->second == 0) impl->connectionsByAddress.erase(it);
            }
            delete peer;
            *socketContext = nullptr;
        }
    }

    static void onCompleted(void* cls, MHD_Connection* conn, void** reqCls, MHD_RequestTerminationCode code) {
        auto* impl = static_cast<Impl*>(cls);
        auto* holder = static_cast<std::shared_ptr<Exchange>*>(*reqCls);
        if (holder == nullptr) return;
        {
            std::lock_guard lock((*holder)->mu);
            (*holder)->closed = true;
        }
        (*holder)->cv.notify_all();
        delete holder;
        *reqCls = nullptr;
        // The next request on this connection must arrive in time too.
        const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info && code == MHD_REQUEST_TERMINATED_COMPLETED_OK && !impl->stopping) {
            std::lock_guard lock(impl->connMu);
            impl->headDeadlines[conn] = {info->connect_fd,
                                         SteadyClock::now() + std::chrono::seconds(impl->options.idleTimeoutSeconds +
                                                                                   impl->options.headerTimeoutSeconds)};
        }
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                                const char*, const char* upload, size_t* uploadSize, void** reqCls) {
        auto* impl = static_cast<Impl*>(cls);
        auto* holder = static_cast<std::shared_ptr<Exchange>*>(*reqCls);
        if (holder == nullptr) {
            holder = new std::shared_ptr<Exchange>(std::make_shared<Exchange>());
            (*holder)->rawUri = url;
            *reqCls = holder;
        }
        std::shared_ptr<Exchange> ex = *holder;
        std::unique_lock lock(ex->mu);

        if (*uploadSize > 0) {
            std::size_t n = *uploadSize;
            *uploadSize = 0;
            // The rest of a body past its limit is read and dropped: the library queues no
            // answer while a body is arriving, and the 413 goes out once it has ended.
            if (ex->body == Exchange::Body::TooLarge) return MHD_YES;
            if (ex->body == Exchange::Body::Abandoned) return MHD_NO;
            if (ex->body != Exchange::Body::Reading) return MHD_NO;  // nobody asked for it
            if (ex->bodyBuf.size() + n > ex->bodyLimit) {
                // A body without a declared length that outgrows the limit: nothing more is
                // kept, and the body must still end within its time.
                ex->body = Exchange::Body::TooLarge;
                std::string().swap(ex->bodyBuf);
                impl->expectBodyEnd(conn, ex->bodyDeadline);
                ex->cv.notify_all();
                return MHD_YES;
            }
            ex->bodyBuf.append(upload, n);
            if (ex->form) MHD_post_process(ex->form, upload, n);
            return MHD_YES;
        }

        if (!ex->dispatched) {
            ex->dispatched = true;
            ex->conn = conn;
            impl->headArrived(conn);
            impl->fillRequest(*ex, conn, url, method);
            const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            auto* peer = info ? static_cast<PeerConnection*>(info->socket_context) : nullptr;
            if (peer != nullptr && peer->pastCap)
                return impl->answerNow(*ex, conn, 503, "too many connections from your address");
            if (holdsNul(ex->req, ex->rawUri)) return impl->answerNow(*ex, conn, 400, "request contains a NUL byte");
            impl->suspend(*ex);
            ++impl->inFlight;
            impl->workers->submit(ex->req.remoteAddr, [impl, ex] { impl->work(ex); });
            return MHD_YES;
        }
        if (ex->body == Exchange::Body::TooLarge) impl->headArrived(conn);  // the refused body has ended
        if (ex->response != nullptr) {
            // An answer queued while the library is still at the head makes it close the
            // connection; without a body, it is queued at the request's final call instead.
            if (!ex->hasBody && !ex->pastHead) {
                ex->pastHead = true;
                return MHD_YES;
            }
            return impl->queueAnswer(*ex, conn);
        }
        switch (ex->body) {
            case Exchange::Body::Wanted:
                // Resumed to read the body: the library sends "100 Continue" if asked for
                // and delivers the body in pieces.
                ex->body = Exchange::Body::Reading;
                if (impl->isForm(ex->req))
                    ex->form = MHD_create_post_processor(conn, 64 * 1024, &Impl::onFormPiece, ex.get());
                return MHD_YES;
            case Exchange::Body::Reading:
                // The whole body is in. The form parser hands over its last field only
                // when it is destroyed.
                if (ex->form) {
                    MHD_destroy_post_processor(ex->form);
                    ex->form = nullptr;
                }
                ex->body = Exchange::Body::Done;
                ex->req.body = std::move(ex->bodyBuf);
                ex->cv.notify_all();
                impl->suspend(*ex);
                return MHD_YES;
            case Exchange::Body::Abandoned:
                return MHD_NO;
            default:
                if (ex->queued) return MHD_YES;  // answered; the library finishes the request
                impl->suspend(*ex);
                return MHD_YES;
        }
    }

    static MHD_Result onFormPiece(void* cls, MHD_ValueKind, const char* key, const char* filename,
                                  const char* contentType, const char*, const char* data, uint64_t off, size_t size) {
        auto* ex = static_cast<Exchange*>(cls);
        std::string_view piece(data ? data : "", size);
        if (filename != nullptr) {
            if (off == 0)
                ex->lastFile = ex->req.formFiles.emplace(
                    key, FormFile{filename, contentType ? contentType : "", std::string(piece)});
            else
                ex->lastFile->second.content.append(piece);
        } else {
            if (off == 0)
                ex->lastField = ex->req.formFields.emplace(key, std::string(piece));
            else
                ex->lastField->second.append(piece);
        }
        return MHD_YES;
    }

    // Under ex.mu, on the event thread.
    static MHD_Result queueAnswer(Exchange& ex, MHD_Connection* conn) {
        MHD_Result queued = MHD_queue_response(conn, ex.statusForQueue, ex.response);
        MHD_destroy_response(ex.response);
        ex.response = nullptr;
        ex.queued = true;
        return queued;
    }

    // An answer the event thread gives at once, without a worker; the connection is closed
    // after it. 503s say when to come back.
    MHD_Result answerNow(Exchange& ex, MHD_Connection* conn, int status, std::string_view message) {
        Response res;
        applySecurityHeaders(res);
        res.error(status, message);
        res.setHeader("Connection", "close");
        if (status == 503) res.setHeader("Retry-After", "1");
        ex.response = makeResponse(res);
        for (const auto& [k, v] : res.headers) MHD_add_response_header(ex.response, k.c_str(), v.c_str());
        ex.statusForQueue = static_cast<unsigned>(status);
        logAccess(ex.req, status, ex.started);
        return queueAnswer(ex, conn);
    }

    void logAccess(const Request& req, int status, SteadyClock::time_point started) const {
        if (!options.accessLog) return;
        std::string line = accessLine(req, status, SteadyClock::now() - started);
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    }

    bool isForm(const Request& req) const {
        std::string ct = toLowerAscii(req.header("Content-Type"));
        return startsWith(ct, "application/x-www-form-urlencoded") || startsWith(ct, "multipart/form-data");
    }

    void suspend(Exchange& ex) {
        ex.suspended = true;
        MHD_suspend_connection(ex.conn);
    }
    // Under ex.mu, from a worker.
    void resume(Exchange& ex) {
        if (ex.suspended && !ex.closed) {
            ex.suspended = false;
            MHD_resume_connection(ex.conn);
        }
    }

    void fillRequest(Exchange& ex, MHD_Connection* conn, const char* url, const char* method) {
        Request& req = ex.req;
        req.method = method;
        req.path = url;
        auto q = ex.rawUri.find('?');
        if (q != std::string::npos) req.rawQuery = ex.rawUri.substr(q + 1);
        // With the lengths the library knows: a NUL byte stays in the value (and is refused).
        MHD_get_connection_values_n(
            conn, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* k, size_t kn, const char* v, size_t vn) {
                static_cast<Request*>(cls)->headers.emplace(std::string(k, kn), v ? std::string(v, vn) : "");
                return MHD_YES;
            },
            &req);
        MHD_get_connection_values_n(
            conn, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* k, size_t kn, const char* v, size_t vn) {
                static_cast<Request*>(cls)->query.emplace(std::string(k, kn), v ? std::string(v, vn) : "");
                return MHD_YES;
            },
            &req);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        req.remoteAddr = peerAddress(info ? info->client_addr : nullptr);
        std::string length = req.header("Content-Length");
        ex.hasBody = !req.header("Transfer-Encoding").empty() || (!length.empty() && length != "0");
        req.readBody = [this, &ex](std::size_t limit) { return readBody(ex, limit); };
    }

    // --- worker side ---

    BodyStatus readBody(Exchange& ex, std::size_t limit) {
        const Request& req = ex.req;
        if (!ex.hasBody) return BodyStatus::Ok;
        std::string length = req.header("Content-Length");
        if (!length.empty()) {
            if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
                return BodyStatus::TooLarge;
            if (std::stoull(length) > limit) return BodyStatus::TooLarge;
        }
        auto seconds = limit > kDefaultBodyLimit ? options.largeBodyTimeoutSeconds : options.bodyTimeoutSeconds;
        auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
        std::unique_lock lock(ex.mu);
        ex.bodyLimit = limit;
        ex.bodyDeadline = deadline;
        ex.body = Exchange::Body::Wanted;
        resume(ex);
        bool finished = ex.cv.wait_until(lock, deadline, [&] {
            return ex.closed || stopping || ex.body == Exchange::Body::Done || ex.body == Exchange::Body::TooLarge;
        });
        if (ex.body == Exchange::Body::Done) return BodyStatus::Ok;
        if (ex.body == Exchange::Body::TooLarge && !ex.closed) return BodyStatus::TooLarge;
        // Too slow, or gone: the event thread closes the connection at its next piece
        // (or the library at its idle limit).
        (void)finished;
        ex.body = Exchange::Body::Abandoned;
        return BodyStatus::Gone;
    }

    void work(const std::shared_ptr<Exchange>& ex) {
        Response res;
        router.dispatch(ex->req, res);
        ex->req.readBody = nullptr;
        // Answers made before the middleware ran (redirects) carry the security headers too.
        Response defaults;
        applySecurityHeaders(defaults);
        for (const auto& [name, value] : defaults.headers)
            if (res.header(name).empty()) res.setHeader(name, value);
        std::shared_ptr<Stream> stream;
        std::function<void(StreamSink&)> writer;
        if (res.stream) {
            if (activeStreams.fetch_add(1) >= options.maxConcurrentStreams) {
                activeStreams.fetch_sub(1);
                res.stream = nullptr;
                res.error(503, "too many open streams");
            } else {
                writer = std::move(res.stream);
                stream = std::make_shared<Stream>();
                stream->conn = ex->conn;
                stream->stopping = &stopping;
            }
        }
        MHD_Response* out = stream ? makeStreamResponse(stream) : makeResponse(res);
        for (const auto& [k, v] : res.headers) MHD_add_response_header(out, k.c_str(), v.c_str());
        if (stream && res.header("Content-Type").empty())
            MHD_add_response_header(out, "Content-Type", "text/event-stream");
        logAccess(ex->req, res.status, ex->started);
        {
            std::lock_guard lock(ex->mu);
            if (ex->closed || ex->body == Exchange::Body::Abandoned) {
                MHD_destroy_response(out);
                // An abandoned body: let the event thread close the connection.
                resume(*ex);
            } else {
                // The rest of a refused body was only read to be dropped.
                if (ex->body == Exchange::Body::TooLarge) MHD_add_response_header(out, "Connection", "close");
                ex->response = out;
                ex->statusForQueue = static_cast<unsigned>(res.status);
                resume(*ex);
            }
        }
        --inFlight;
        if (stream) {
            StreamWriter sink(stream);
            try {
                writer(sink);
            } catch (...) {
            }
            sink.finish();
            activeStreams.fetch_sub(1);
        }
    }

    static MHD_Response* makeResponse(Response& res) {
        // The body moves into the library's response; it is freed with it.
        auto* body = new std::string(std::move(res.body));
        return MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
    }

    static MHD_Response* makeStreamResponse(const std::shared_ptr<Stream>& stream) {
        auto* holder = new std::shared_ptr<Stream>(stream);
        return MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024,
            [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
                Stream& s = **static_cast<std::shared_ptr<Stream>*>(cls);
                std::unique_lock lock(s.mu);
                if (!s.pieces.empty()) {
                    std::string& front = s.pieces.front();
                    size_t n = std::min(max, front.size() - s.offset);
                    std::memcpy(buf, front.data() + s.offset, n);
                    s.offset += n;
                    s.queued -= n;
                    if (s.offset == front.size()) {
                        s.pieces.pop_front();
                        s.offset = 0;
                    }
                    s.cv.notify_all();
                    return static_cast<ssize_t>(n);
                }
                if (s.done) return MHD_CONTENT_READER_END_OF_STREAM;
                // Nothing to send yet: park the connection until the writer queues more.
                s.suspended = true;
                MHD_suspend_connection(s.conn);
                return 0;
            },
            holder,
            [](void* cls) {
                auto* h = static_cast<std::shared_ptr<Stream>*>(cls);
                {
                    std::lock_guard lock((*h)->mu);
                    (*h)->gone = true;
                }
                (*h)->cv.notify_all();
                delete h;
            });
    }
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() {
    stop();
}

Result<int> HttpServer::bind(const std::string& addr) {
    impl_->addr = addr;
    auto fd = listenTcp(addr, {.dualStackWithoutHost = true});
    if (!fd) return std::unexpected(fd.error());
    impl_->listenFd.reset(*fd);
    return socketPort(*fd);
}

Result<void> HttpServer::serve() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.serveMu);
        if (impl.stopRequested) return {};
        if (!impl.listenFd) return failf("serve {}: not bound", impl.addr);
        impl.serving = true;
    }
    impl.workers = std::make_unique<WorkerPool>(impl.options.workerThreads, impl.options.workersKeptFree,
                                                impl.options.maxWorkersPerAddress);
    impl.reaper = std::thread([&impl] { impl.reapHeads(); });
    impl.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &Impl::onRequest, &impl,
        MHD_OPTION_LISTEN_SOCKET, impl.listenFd.get(),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(impl.options.maxConnections),
        // Up to the cap the connections are ours; the next as many are answered 503 (see
        // onRequest); only past that does the library drop them.
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(2 * impl.options.maxConnectionsPerAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl.options.idleTimeoutSeconds),
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::onUri, &impl,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &impl,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &impl,
        MHD_OPTION_END);
    Result<void> result;
    if (impl.daemon == nullptr) {
        impl.stopping = true;
        result = failf("serve {}: could not start the listener", impl.addr);
    } else {
        impl.listenFd.release();  // the library closes it when it stops
        std::unique_lock lock(impl.serveMu);
        impl.serveCv.wait(lock, [&] { return impl.stopRequested; });
    }
    impl.reaperCv.notify_all();
    if (impl.daemon != nullptr) {
        // Requests still with a worker are handed back first: the library refuses to stop
        // while a connection is parked.
        while (impl.inFlight.load() > 0 || impl.activeStreams.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        MHD_stop_daemon(impl.daemon);
        impl.daemon = nullptr;
    }
    impl.workers.reset();
    impl.reaper.join();
    {
        std::lock_guard lock(impl.serveMu);
        impl.serving = false;
    }
    impl.serveCv.notify_all();
    return result;
}

Result<void> HttpServer::listenAndServe(const std::string& addr) {
    auto bound = bind(addr);
    if (!bound) return std::unexpected(bound.error());
    return serve();
}

void HttpServer::stop() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.serveMu);
    impl.stopRequested = true;
    impl.stopping = true;
    impl.reaperCv.notify_all();
    impl.serveCv.notify_all();
    impl.serveCv.wait(lock, [&] { return !impl.serving; });
}

}  // namespace twql::http
