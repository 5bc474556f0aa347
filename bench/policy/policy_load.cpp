// Load generator for SMTP access-policy delegation servers. Holds N long-lived connections
// (as Postfix's smtpd processes do), each with one request in flight at a time, driven
// by one epoll loop so the generator itself stays cheap. Each connection plays SMTP
// sessions chosen by a weighted mix:
//   auth     an authenticated sender (senderK@DOMAIN): one new instance, then --rcpts
//            recipient requests with recipient_count 0, 1, ...
//   unauth   an unauthenticated client delivering inbound mail (no sasl_username)
//   unknown  an authenticated login that matches no mailbox (ghostK@DOMAIN)
// Prints requests/s and latency percentiles (and the slowest answer), or one CSV line with
// --csv. Two other modes for compare.sh:
//   --hold        opens the connections, has each answered once, prints "holding N" and
//                 keeps them open and idle until killed (Postfix's idle smtpd processes)
//   --until-answer=LOGIN  asks for LOGIN every 50 ms until the answer is not DUNNO and
//                 prints the seconds that took (gives up after --duration seconds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults apply to any flag that is not given. The warmup seconds are run but not counted.
struct Options {
    std::string host = "127.0.0.1";
    int port = 10031;
    int connections = 100;
    double duration = 20;  // measured seconds
    double warmup = 3;     // seconds before measuring
    int rcpts = 3;
    // Weights are relative: 70,20,10 picks auth 70% of the time, unauth 20% and unknown 10%.
    int weightAuth = 70, weightUnauth = 20, weightUnknown = 10;
    int senders = 200;
    std::string domain = "bench.example";
    unsigned seed = 1;
    std::string label = "server";
    bool csv = false;
    bool hold = false;
    // When non-empty, main runs awaitAnswer instead of the load or hold modes.
    std::string untilAnswer;  // login whose judged answer is awaited
};

// Exits with status 2 in every case, so callers never continue past it.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "policy_load: %s\n"
                 "usage: policy_load [--addr=HOST:PORT] [--connections=N] [--duration=S] [--warmup=S]\n"
                 "                   [--rcpts=K] [--mix=AUTH,UNAUTH,UNKNOWN] [--senders=M] [--domain=D]\n"
                 "                   [--seed=N] [--label=NAME] [--csv] [--hold] [--until-answer=LOGIN]\n",
                 why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A flag without '=' gets an empty value, and the name is the whole argument. An empty
        // numeric value becomes 0 through atoi and is then caught by the check after the loop.
        auto eq = arg.find('=');
        std::string_view name = arg.substr(0, eq);
        std::string value = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
        if (name == "--addr") {
            auto colon = value.rfind(':');
            if (colon == std::string::npos) usage("--addr needs HOST:PORT");
            o.host = value.substr(0, colon);
            o.port = std::atoi(value.c_str() + colon + 1);
        } else if (name == "--connections") {
            o.connections = std::atoi(value.c_str());
        } else if (name == "--duration") {
            o.duration = std::atof(value.c_str());
        } else if (name == "--warmup") {
            o.warmup = std::atof(value.c_str());
        } else if (name == "--rcpts") {
            o.rcpts = std::atoi(value.c_str());
        } else if (name == "--mix") {
            // sscanf must fill all three weights, so "70,20" is refused.
            if (std::sscanf(value.c_str(), "%d,%d,%d", &o.weightAuth, &o.weightUnauth, &o.weightUnknown) != 3)
                usage("--mix needs three weights");
        } else if (name == "--senders") {
            o.senders = std::atoi(value.c_str());
        } else if (name == "--domain") {
            o.domain = value;
        } else if (name == "--seed") {
            o.seed = static_cast<unsigned>(std::atoi(value.c_str()));
        } else if (name == "--label") {
            o.label = value;
        } else if (name == "--hold") {
            o.hold = true;
        } else if (name == "--until-answer") {
            o.untilAnswer = value;
        } else if (name == "--csv") {
            o.csv = true;
        } else {
            usage(("unknown option " + std::string(arg)).c_str());
        }
    }
    // Checked once after every argument is read. Warmup is not checked, and the weights are only
    // checked as a sum.
    if (o.connections < 1 || o.rcpts < 1 || o.senders < 1 || o.duration <= 0) usage("bad option value");
    if (o.weightAuth + o.weightUnauth + o.weightUnknown <= 0) usage("--mix weights are all zero");
    return o;
}

enum class Kind { Auth, Unauth, Unknown };

// One per connection. index doubles as the epoll payload, so an event maps straight back to its
// slot in conns_, even after a reconnect.
struct Conn {
    int fd = -1;
    int index = 0;
    Kind kind = Kind::Auth;
    int sender = 0;
    int rcpt = 0;          // recipient being asked about in the current message
    // Incremented at every session start, so each message sends a distinct instance value.
    uint64_t message = 0;  // per-connection message counter, part of the instance
    std::string out;       // request being written
    // Bytes of out already sent; flush resumes from here.
    size_t written = 0;
    // Collects reply bytes until a "\n\n" ends an answer; anything after it stays for the next
    // one.
    std::string in;        // reply bytes received so far
    // Set just before a request is flushed; latency runs from here to the end of its answer.
    Clock::time_point sentAt;
};

// Only requests, answer kinds and latencies depend on the measuring phase; errors counts every
// reconnect, warmup included.
struct Totals {
    uint64_t requests = 0, dunno = 0, reject = 0, other = 0, errors = 0;
    // Microseconds capped at UINT32_MAX. The constructor reserves 1 << 22 (4,194,304) entries so
    // pushes rarely reallocate while measuring.
    std::vector<uint32_t> latencyUs;
};

class Generator {
public:
    // o_ is declared before rng_, so o_.seed is already set when the engine is seeded from it.
    explicit Generator(Options o) : o_(std::move(o)), rng_(o_.seed) { totals_.latencyUs.reserve(1 << 22); }

    int run();
    int hold();
    int awaitAnswer();
    const std::string& untilAnswerLogin() const { return o_.untilAnswer; }
    bool holding() const { return o_.hold; }

private:
    // One request and its answer on a blocking connection; nothing on failure.
    std::optional<std::string> ask(Conn& c);
    void startSession(Conn& c);
    void buildRequest(Conn& c);
    bool connectOne(Conn& c);
    bool connectAll();
    bool flush(Conn& c);
    void onReadable(Conn& c, bool measuring);
    void reconnect(Conn& c);

    Options o_;
    std::mt19937 rng_;
    int epfd_ = -1;
    std::vector<Conn> conns_;
    Totals totals_;
};

void Generator::startSession(Conn& c) {
    std::uniform_int_distribution<int> pick(0, o_.weightAuth + o_.weightUnauth + o_.weightUnknown - 1);
    int p = pick(rng_);
    // With weights 70,20,10, p falls in 0..99: 0..69 gives Auth, 70..89 Unauth and 90..99 Unknown.
    c.kind = p < o_.weightAuth ? Kind::Auth : p < o_.weightAuth + o_.weightUnauth ? Kind::Unauth : Kind::Unknown;
    c.sender = std::uniform_int_distribution<int>(0, o_.senders - 1)(rng_);
    c.rcpt = 0;
    ++c.message;
}

// A request as Postfix 3.x writes it at the RCPT stage (about 600 bytes).
void Generator::buildRequest(Conn& c) {
    char instance[48];
    // Lower-case hex of seed, index and message; for example seed 1, index 10, message 3 gives
    // "1.a.3".
    std::snprintf(instance, sizeof instance, "%x.%x.%llx", static_cast<unsigned>(o_.seed), c.index,
                  static_cast<unsigned long long>(c.message));
    std::string login;
    if (c.kind == Kind::Auth) login = "sender" + std::to_string(c.sender) + "@" + o_.domain;
    if (c.kind == Kind::Unknown) login = "ghost" + std::to_string(c.sender) + "@" + o_.domain;
    bool authed = c.kind != Kind::Unauth;
    // Unknown logins are named ghostK rather than senderK. Unauth sessions use a remote sender and
    // leave the SASL fields empty.
    std::string sender = authed ? login : "someone" + std::to_string(c.sender) + "@remote.example";
    std::string& r = c.out;
    r.clear();
    r += "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n";
    r += authed ? "client_address=127.0.0.1\nclient_name=localhost\nreverse_client_name=localhost\n"
                : "client_address=192.0.2.25\nclient_name=mx.remote.example\nreverse_client_name=mx.remote.example\n";
    r += "helo_name=client.example\nsender=" + sender + "\n";
    // Authenticated sessions send outbound to dest.example, while unauthenticated ones deliver
    // inbound to --domain.
    r += "recipient=rcpt" + std::to_string(c.rcpt) + (authed ? "@dest.example\n" : "@" + o_.domain + "\n");
    // recipient_count equals rcpt, so a message's first request says 0, as in the mode list.
    r += "recipient_count=" + std::to_string(c.rcpt) + "\n";
    r += "queue_id=\ninstance=" + std::string(instance) + "\nsize=20480\netrn_domain=\nstress=\n";
    r += authed ? "sasl_method=PLAIN\nsasl_username=" + login + "\n" : "sasl_method=\nsasl_username=\n";
    r += "sasl_sender=\nccert_subject=\nccert_issuer=\nccert_fingerprint=\nccert_pubkey_fingerprint=\n";
    r += authed ? "encryption_protocol=TLSv1.3\nencryption_cipher=TLS_AES_256_GCM_SHA384\nencryption_keysize=256\n"
                : "encryption_protocol=\nencryption_cipher=\nencryption_keysize=0\n";
    // The empty line ends the request. awaitAnswer relies on the final byte being that last '\n'.
    r += "policy_context=\nserver_address=127.0.0.1\nserver_port=587\n\n";
    // Resetting written makes flush send the new request from its first byte.
    c.written = 0;
}

bool Generator::connectOne(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o_.port));
    // A non-numeric host ends the program through usage.
    if (::inet_pton(AF_INET, o_.host.c_str(), &addr.sin_addr) != 1) usage("--addr needs a numeric IPv4 host");
    // Blocking connect: the server's backlog may be short; we wait our turn like smtpd.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(c.fd);
        c.fd = -1;
        return false;
    }
    int yes = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The slot index, not the descriptor, is stored, because a reconnect changes the descriptor
    // but keeps the slot.
    ev.data.u32 = static_cast<uint32_t>(c.index);
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
}

bool Generator::flush(Conn& c) {
    // The socket is blocking, so send waits for buffer space; the loop handles partial sends.
    while (c.written < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero return or any error other than EINTR ends the flush with false.
        if (n <= 0) return false;  // requests are small: a full send buffer means a dead peer
        c.written += static_cast<size_t>(n);
    }
    return true;
}

// Counts the error, drops any partial reply and starts a new session on a fresh socket with its
// first request. If connecting fails, fd stays -1 and the slot gets no more events for the rest of
// the run. A failed flush recurses into another reconnect.
void Generator::reconnect(Conn& c) {
    ++totals_.errors;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.in.clear();
    if (!connectOne(c)) return;
    startSession(c);
    buildRequest(c);
    c.sentAt = Clock::now();
    if (!flush(c)) reconnect(c);
}

void Generator::onReadable(Conn& c, bool measuring) {
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // An interrupted or empty read waits for the next event.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return reconnect(c);
    c.in.append(buf, static_cast<size_t>(n));
    auto end = c.in.find("\n\n");
    if (end == std::string::npos) return;
    auto now = Clock::now();
    // During warmup, answers are consumed and requests continue, but nothing is counted.
    if (measuring) {
        ++totals_.requests;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c.sentAt).count();
        totals_.latencyUs.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
        std::string_view action = std::string_view(c.in).substr(0, end);
        // After "action=" is stripped, the answer is sorted by prefix, in upper or lower case
        // only. For example, "action=REJECT over limit" counts as reject, and "defer_if_permit
        // ..." counts as other.
        if (action.size() >= 7 && action.substr(0, 7) == "action=") action.remove_prefix(7);
        if (action.size() >= 5 && (action.substr(0, 5) == "DUNNO" || action.substr(0, 5) == "dunno"))
            ++totals_.dunno;
        else if (action.size() >= 6 && (action.substr(0, 6) == "REJECT" || action.substr(0, 6) == "reject"))
            ++totals_.reject;
        else
            ++totals_.other;
    }
    // Drops the answer and its blank line, keeping any bytes that follow.
    c.in.erase(0, end + 2);
    // After --rcpts answers a new session starts. With 3, the counts go 0, 1, 2 and then a new
    // message begins.
    if (++c.rcpt >= o_.rcpts) startSession(c);
    buildRequest(c);
    // The next request is timed from the moment this answer was seen.
    c.sentAt = now;
    if (!flush(c)) reconnect(c);
}

// A blocking round trip that waits through partial reads until the blank line; a read timeout,
// error or closed peer yields nothing.
std::optional<std::string> Generator::ask(Conn& c) {
    c.in.clear();
    if (!flush(c)) return std::nullopt;
    char buf[4096];
    for (;;) {
        auto end = c.in.find("\n\n");
        if (end != std::string::npos) {
            std::string action = c.in.substr(0, end);
            // rfind at position 0 is a prefix test, so only a leading "action=" is removed.
            if (action.rfind("action=", 0) == 0) action.erase(0, 7);
            return action;
        }
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        c.in.append(buf, static_cast<size_t>(n));
    }
}

bool Generator::connectAll() {
    // Connects one at a time. The first failure abandons the whole mode.
    conns_.resize(static_cast<size_t>(o_.connections));
    for (int i = 0; i < o_.connections; ++i) {
        Conn& c = conns_[static_cast<size_t>(i)];
        c.index = i;
        if (!connectOne(c)) {
            std::fprintf(stderr, "policy_load: cannot connect to %s:%d\n", o_.host.c_str(), o_.port);
            return false;
        }
    }
    return true;
}

int Generator::hold() {
    if (!connectAll()) return 1;
    for (auto& c : conns_) {
        // Kind is set without startSession, so every held connection sends an unauth request with
        // sender 0 and message 0.
        c.kind = Kind::Unauth;
        buildRequest(c);
        if (!ask(c)) {
            std::fprintf(stderr, "policy_load: connection %d was not answered\n", c.index);
            return 1;
        }
    }
    std::printf("holding %d\n", o_.connections);
    std::fflush(stdout);
    // Never returns; the process ends only when it is killed.
    for (;;) ::pause();
}

int Generator::awaitAnswer() {
    // A standalone connection with index 0, outside conns_.
    Conn c;
    if (!connectOne(c)) {
        std::fprintf(stderr, "policy_load: cannot connect to %s:%d\n", o_.host.c_str(), o_.port);
        return 1;
    }
    // The 5 s receive timeout makes ask give up on a silent server instead of blocking past the
    // deadline.
    timeval tv{5, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto start = Clock::now();
    // --duration is the give-up limit here; --warmup is not used.
    auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
    while (Clock::now() < until) {
        ++c.message;
        buildRequest(c);
        // The login replaces the generated one: the last sasl_username line wins.
        c.out.insert(c.out.size() - 1, "sasl_username=" + o_.untilAnswer + "\n");
        auto action = ask(c);
        if (!action) {
            ::close(c.fd);
            // Any failed exchange reconnects. If that fails too, it waits 50 ms and tries again on
            // the next pass.
            if (!connectOne(c)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Only the exact text "DUNNO" counts as unjudged; any other answer, lower-case "dunno"
        // included, ends the wait. The time printed runs from just after the first connect.
        if (*action != "DUNNO") {
            std::printf("%.2f\n", std::chrono::duration<double>(Clock::now() - start).count());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("never\n");
    return 1;
}

// The index is floor(q * n) capped at n - 1; with 1000 samples, q = 0.99 picks index 990.
// nth_element reorders v, but each call still finds the right element.
uint32_t percentile(std::vector<uint32_t>& v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

int Generator::run() {
    // The epoll set must exist before connectAll, because connectOne registers each socket in it.
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (!connectAll()) return 1;
    for (auto& c : conns_) {
        startSession(c);
        buildRequest(c);
        c.sentAt = Clock::now();
        // First requests go out before the clock starts, so their answers may arrive during
        // warmup.
        if (!flush(c)) reconnect(c);
    }
    auto start = Clock::now();
    auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.warmup));
    auto until = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
    // One slot per connection is enough, since each connection reports at most one event per wait.
    std::vector<epoll_event> events(static_cast<size_t>(o_.connections));
    Clock::time_point now;
    while ((now = Clock::now()) < until) {
        // The 100 ms timeout lets the loop notice the deadline even when no answers arrive.
        int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 100);
        // Checked once per batch, so the whole batch is either counted or not.
        bool measuring = Clock::now() >= measureFrom;
        for (int i = 0; i < n; ++i) onReadable(conns_[events[static_cast<size_t>(i)].data.u32], measuring);
    }
    // The rate divides by the configured duration, not by the measured wall time, which can
    // overrun by up to one wait.
    double seconds = std::chrono::duration<double>(until - measureFrom).count();
    for (auto& c : conns_)
        if (c.fd >= 0) ::close(c.fd);

    auto& lat = totals_.latencyUs;
    double rps = static_cast<double>(totals_.requests) / seconds;
    uint32_t p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99), p999 = percentile(lat, 0.999);
    // nth_element keeps the same elements, so the maximum is still correct after the percentile
    // calls.
    uint32_t slowest = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
    if (o_.csv) {
        // Columns: label, requests, seconds, requests/s, p50, p99 and p99.9 in µs, then DUNNO,
        // REJECT, other, reconnects and slowest in µs.
        std::printf("%s,%llu,%.1f,%.0f,%u,%u,%u,%llu,%llu,%llu,%llu,%u\n", o_.label.c_str(),
                    static_cast<unsigned long long>(totals_.requests), seconds, rps, p50, p99, p999,
                    static_cast<unsigned long long>(totals_.dunno), static_cast<unsigned long long>(totals_.reject),
                    static_cast<unsigned long long>(totals_.other), static_cast<unsigned long long>(totals_.errors),
                    slowest);
    } else {
        std::printf("%s: %llu requests in %.1f s over %d connections: %.0f requests/s\n", o_.label.c_str(),
                    static_cast<unsigned long long>(totals_.requests), seconds, o_.connections, rps);
        std::printf("latency p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, slowest %.3f ms\n", p50 / 1000.0, p99 / 1000.0,
                    p999 / 1000.0, slowest / 1000.0);
        std::printf("answers: %llu DUNNO, %llu REJECT, %llu other; %llu reconnects\n",
                    static_cast<unsigned long long>(totals_.dunno), static_cast<unsigned long long>(totals_.reject),
                    static_cast<unsigned long long>(totals_.other), static_cast<unsigned long long>(totals_.errors));
    }
    // Exits with 1 when no answer was measured.
    return totals_.requests > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);
    // A thousand held connections and more need more than the usual 1024 descriptors.
    rlimit rl{};
    // Raises the soft limit to the hard limit. A failure is ignored, and the run then simply fails
    // to connect more sockets.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    Generator g(std::move(o));
    // --until-answer takes precedence over --hold, and either one replaces the load run.
    if (!g.untilAnswerLogin().empty()) return g.awaitAnswer();
    if (g.holding()) return g.hold();
    return g.run();
}
