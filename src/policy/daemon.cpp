#include "policy/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/environment.h"
#include "core/file_writer.h"
#include "core/listen_socket.h"
#include "policy/line_reader.h"
#include "policy/rules.h"

namespace twql::policy {

namespace {

constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;

// Postfix waits for each answer before it asks again; a peer that sends far ahead is
// not read further until it has been answered, nor while its answers wait to be sent (a
// peer that never reads would otherwise have them pile up in memory without end).
constexpr std::size_t kMaxUnanswered = 64;
constexpr std::size_t kMaxUnsentBytes = 64 * 1024;
constexpr int kReadsPerTurn = 16;
// Out of descriptors with nothing idle to drop: how long the listener rests.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kIdleCheckPeriod = std::chrono::seconds(1);

// Half the descriptor limit: the rest is for the HTTP server, the database and files.
std::size_t connectionLimitFromDescriptors() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 8192;
    return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 2, 16, 8192);
}

void wake(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

struct Daemon::Conn {
    Conn(uint64_t id_, Fd fd_) : id(id_), fd(std::move(fd_)), reader(fd.get()) {}

    uint64_t id;
    Fd fd;  // closing it also takes it out of the epoll set
    LineReader reader;
    Request request;             // being read
    std::deque<Reply> replies;   // unanswered requests and answers waiting for earlier ones
    uint64_t nextSeq = 0;
    std::string out;             // answer bytes the socket has not taken yet
    bool readDone = false;       // end of input or an over-long line: close once answered
    bool paused = false;         // too much unanswered or unsent: not read for now
    bool broken = false;         // writing failed: close
    uint32_t events = 0;         // what epoll watches for now
    SteadyClock::time_point lastRead;
    std::list<Conn*>::iterator lru;
};

std::string listenAddress() {
    std::string fromEnv = envGet("TWQL_POLICY_ADDR");
    return fromEnv.empty() ? std::string(kDefaultListenAddress) : fromEnv;
}

Daemon::Daemon(Store store, DaemonOptions options)
    : store_(std::move(store)), options_(std::move(options)), seen_(options_.clock, options_.instanceCapacity) {
    if (!options_.timingsPath.empty()) timings_ = std::make_unique<Timings>();
}

Daemon::~Daemon() { stop(); }

Result<std::string> Daemon::listen(const std::string& address) {
    auto fd = listenTcp(address);
    if (!fd) return failf("policyd listen {}: {}", address, fd.error().message);
    listenFd_.reset(*fd);
    ::fcntl(listenFd_.get(), F_SETFL, ::fcntl(listenFd_.get(), F_GETFL) | O_NONBLOCK);
    return socketAddress(listenFd_.get());
}

void Daemon::start() {
    if (!listenFd_ || loop_.joinable()) return;
    maxConnections_ = options_.maxConnections > 0 ? options_.maxConnections : connectionLimitFromDescriptors();
    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_.get(), &ev);
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &ev);
    auto now = SteadyClock::now();
    nextSweep_ = now + options_.sweepInterval;
    nextIdleCheck_ = now + kIdleCheckPeriod;
    loop_ = std::thread([this] { runLoop(); });
    for (int i = 0; i < std::max(1, options_.databaseSessions); ++i)
        judges_.emplace_back([this] { judgeBatches(); });
    if (timings_) timingsWriter_ = std::thread([this] { runTimingsWriter(); });
}

void Daemon::stop() {
    if (stopping_.exchange(true)) return;
    if (wakeFd_) wake(wakeFd_.get());
    if (loop_.joinable()) loop_.join();
    {
        std::lock_guard lock(queueMu_);
        judgesStop_ = true;
    }
    queueChanged_.notify_all();
    for (auto& t : judges_) t.join();
    judges_.clear();
    if (timingsWriter_.joinable()) {
        // Taken once so the wake-up cannot fall between the writer's check and its wait.
        { std::lock_guard lock(timingsMu_); }
        timingsStop_.notify_all();
        timingsWriter_.join();
        writeTimings();
    }
    listenFd_.reset();
    epollFd_.reset();
    wakeFd_.reset();
}

void Daemon::runLoop() {
    std::vector<epoll_event> events(256);
    while (!stopping_.load()) {
        int n = ::epoll_wait(epollFd_.get(), events.data(), static_cast<int>(events.size()),
                             nextTimeoutMs(SteadyClock::now()));
        if (n < 0 && errno != EINTR) break;
        auto now = SteadyClock::now();
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            uint32_t what = events[i].events;
            if (tag == kListenerTag) {
                acceptAll(now);
                continue;
            }
            if (tag == kWakeTag) {
                uint64_t count;
                while (::read(wakeFd_.get(), &count, sizeof count) > 0) {
                }
                takeResults();
                continue;
            }
            auto found = connections_.find(tag);
            if (found == connections_.end()) continue;
            Conn& c = *found->second;
            if (what & EPOLLERR) {
                closeConnection(c);
                continue;
            }
            if ((what & (EPOLLIN | EPOLLHUP)) && !c.readDone && !c.paused) readFrom(c, now);
            if (what & EPOLLOUT) {
                flush(c);
                resumeIfRoom(c, now);
            }
            if ((what & EPOLLHUP) && (c.readDone || c.paused)) c.broken = true;  // nobody left to answer
            closeIfDone(c);
        }
        // Every request past its deadline is answered now, judged or not.
        while (!dueAnswers_.empty() && dueAnswers_.front().at <= now) {
            DueAnswer due = dueAnswers_.front();
            dueAnswers_.pop_front();
            answer(due.connection, due.seq, std::string(kDunno), Decision::Deadline);
        }
        submitJobs();
        housekeeping(now);
    }
    while (!connections_.empty()) closeConnection(*connections_.begin()->second);
}

int Daemon::nextTimeoutMs(SteadyClock::time_point now) const {
    auto next = std::min(nextIdleCheck_, nextSweep_);
    if (!dueAnswers_.empty()) next = std::min(next, dueAnswers_.front().at);
    if (acceptPaused_) next = std::min(next, acceptResumeAt_);
    if (next <= now) return 0;
    // Rounded up: waking a little early would only spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000));
}

void Daemon::acceptAll(SteadyClock::time_point now) {
    for (;;) {
        Fd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            // Out of descriptors or buffers: make room by dropping the longest-idle
            // connection; with nothing to drop, rest rather than spin on the error.
            if ((err == EMFILE || err == ENFILE) && dropLongestIdle()) continue;
            acceptPaused_ = true;
            acceptResumeAt_ = now + kAcceptPause;
            epoll_event ev{};
            ev.data.u64 = kListenerTag;
            ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, listenFd_.get(), &ev);
            return;
        }
        // Full: an idle Postfix connection is cheaper to lose than a new one, which
        // Postfix would otherwise see time out and answer with a deferral.
        if (connections_.size() >= maxConnections_ && !dropLongestIdle()) continue;  // fd closes
        addConnection(std::move(fd), now);
    }
}

void Daemon::addConnection(Fd fd, SteadyClock::time_point now) {
    int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    uint64_t id = nextConnectionId_++;
    auto conn = std::make_unique<Conn>(id, std::move(fd));
    conn->lastRead = now;
    conn->lru = byLastRead_.insert(byLastRead_.end(), conn.get());
    conn->events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, conn->fd.get(), &ev) != 0) {
        byLastRead_.erase(conn->lru);
        return;  // conn closes the descriptor as it goes
    }
    connections_.emplace(id, std::move(conn));
    openConnections_.store(connections_.size());
    policyMetrics().openConnections.add(1);
}

void Daemon::readFrom(Conn& c, SteadyClock::time_point now) {
    c.lastRead = now;
    byLastRead_.splice(byLastRead_.end(), byLastRead_, c.lru);
    std::string_view line;
    // A connection that keeps sending yields to the others after a while; what it sent
    // meanwhile waits in the socket, where epoll reports it again.
    int readBudget = kReadsPerTurn;
    for (;;) {
        if (mustPause(c)) {
            flush(c);
            if (mustPause(c) || c.broken) {
                c.paused = true;
                break;
            }
        }
        auto status = c.reader.next(line, &readBudget);
        if (status == LineReader::Status::Line) {
            if (line.empty())
                requestComplete(c, now);
            else
                c.request.applyLine(line);
            continue;
        }
        if (status == LineReader::Status::Again) break;
        c.readDone = true;  // end of input, a read error or an over-long line
        break;
    }
    flush(c);
}

void Daemon::requestComplete(Conn& c, SteadyClock::time_point now) {
    uint64_t seq = c.nextSeq++;
    if (!loginToJudge(c.request)) {
        c.replies.push_back(Reply{seq, true, std::string(kDunno), now});
        c.request.clear();
        // Ready the moment it is read: no clock read for the commonest request.
        auto& metrics = policyMetrics();
        metrics.decided(Decision::NotJudged);
        metrics.answerSeconds.observe(std::chrono::nanoseconds::zero());
        return;
    }
    c.replies.push_back(Reply{seq, false, {}, now});
    auto due = now + options_.requestDeadline;
    dueAnswers_.push_back(DueAnswer{due, c.id, seq});
    Job job;
    job.connection = c.id;
    job.seq = seq;
    job.deadline = due;
    job.request = std::move(c.request);
    newJobs_.push_back(std::move(job));
    c.request.clear();
}

void Daemon::submitJobs() {
    if (newJobs_.empty()) return;
    {
        std::lock_guard lock(queueMu_);
        for (auto& job : newJobs_) queued_.push_back(std::move(job));
    }
    newJobs_.clear();
    queueChanged_.notify_one();
}

void Daemon::takeResults() {
    std::vector<Answer> done;
    {
        std::lock_guard lock(resultsMu_);
        done.swap(results_);
    }
    for (auto& a : done) {
        Decision decision = decisionOfAction(a.action);
        answer(a.connection, a.seq, std::move(a.action), decision);
        if (timings_) {
            auto sent = SteadyClock::now();
            timings_->record(Stage::HandBack, sent - a.decidedAt);
            timings_->record(Stage::Total, sent - a.readAt);
        }
    }
}

void Daemon::answer(uint64_t connection, uint64_t seq, std::string action, Decision decision) {
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;  // closed meanwhile
    Conn& c = *found->second;
    if (c.replies.empty() || seq < c.replies.front().seq) return;  // answered and sent
    std::size_t at = seq - c.replies.front().seq;
    if (at >= c.replies.size() || c.replies[at].ready) return;     // answered at its deadline
    c.replies[at].ready = true;
    c.replies[at].action = std::move(action);
    auto now = SteadyClock::now();
    auto& metrics = policyMetrics();
    metrics.decided(decision);
    metrics.answerSeconds.observe(now - c.replies[at].readAt);
    flush(c);
    resumeIfRoom(c, now);
    closeIfDone(c);
}

bool Daemon::mustPause(const Conn& c) { return c.replies.size() >= kMaxUnanswered || c.out.size() >= kMaxUnsentBytes; }

void Daemon::resumeIfRoom(Conn& c, SteadyClock::time_point now) {
    if (!c.paused || c.broken || mustPause(c)) return;
    c.paused = false;
    // Requests already buffered are not announced by epoll again: read them now.
    readFrom(c, now);
}

void Daemon::flush(Conn& c) {
    while (!c.replies.empty() && c.replies.front().ready) {
        c.out.append("action=").append(c.replies.front().action).append("\n\n");
        c.replies.pop_front();
    }
    std::size_t sent = 0;
    while (sent < c.out.size()) {
        // MSG_NOSIGNAL: a peer that hung up must not raise SIGPIPE in a process that
        // handles no signals.
        ssize_t n = ::send(c.fd.get(), c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.broken = true;  // the peer went away: its answers are Postfix's problem now
        sent = c.out.size();
        break;
    }
    c.out.erase(0, sent);
    if (c.out.empty() && c.out.capacity() > 4096) std::string().swap(c.out);
    updateEvents(c);
}

void Daemon::updateEvents(Conn& c) {
    uint32_t want = (c.readDone || c.paused ? 0u : uint32_t{EPOLLIN}) | (c.out.empty() ? 0u : uint32_t{EPOLLOUT});
    if (want == c.events || c.broken) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    c.events = want;
}

void Daemon::closeIfDone(Conn& c) {
    if (c.broken || (c.readDone && c.replies.empty() && c.out.empty())) closeConnection(c);
}

void Daemon::closeConnection(Conn& c) {
    byLastRead_.erase(c.lru);
    connections_.erase(c.id);  // destroys c
    openConnections_.store(connections_.size());
    policyMetrics().openConnections.add(-1);
}

bool Daemon::dropLongestIdle() {
    for (Conn* c : byLastRead_) {
        if (c->replies.empty() && c->out.empty()) {
            closeConnection(*c);
            return true;
        }
    }
    return false;
}

void Daemon::housekeeping(SteadyClock::time_point now) {
    if (acceptPaused_ && now >= acceptResumeAt_) {
        acceptPaused_ = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerTag;
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, listenFd_.get(), &ev);
    }
    if (now >= nextIdleCheck_) {
        nextIdleCheck_ = now + kIdleCheckPeriod;
        // Postfix itself lets a connection go after 300 s; one left longer is forgotten.
        for (auto it = byLastRead_.begin(); it != byLastRead_.end();) {
            Conn* c = *it++;
            if (now - c->lastRead < options_.idleTimeout) break;
            if (c->replies.empty() && c->out.empty()) closeConnection(*c);
        }
    }
    if (now >= nextSweep_) {
        nextSweep_ = now + options_.sweepInterval;
        sweepSeen();
    }
}

void Daemon::handBack(std::vector<Job*>& jobs) {
    {
        auto decidedAt = timings_ ? SteadyClock::now() : SteadyClock::time_point{};
        std::lock_guard lock(resultsMu_);
        for (Job* job : jobs) {
            results_.push_back(Answer{job->connection, job->seq, std::move(job->action),
                                      job->deadline - options_.requestDeadline, decidedAt});
            job->answered = true;
        }
    }
    wake(wakeFd_.get());
}

void Daemon::judgeBatches() {
    BatchJudge judge(store_.poolRef(), seen_, timings_.get());
    std::vector<Job> batch;
    for (;;) {
        {
            std::unique_lock lock(queueMu_);
            queueChanged_.wait(lock, [this] { return judgesStop_ || !queued_.empty(); });
            if (judgesStop_) return;
            auto now = SteadyClock::now();
            while (!queued_.empty() && batch.size() < options_.maxBatch) {
                // One already past its deadline has had its answer from the loop.
                if (queued_.front().deadline > now) batch.push_back(std::move(queued_.front()));
                queued_.pop_front();
            }
            // More waiting: let another thread start on it meanwhile.
            if (!queued_.empty()) queueChanged_.notify_one();
        }
        if (batch.empty()) continue;
        if (timings_) {
            auto takenAt = SteadyClock::now();
            for (const auto& job : batch)
                timings_->record(Stage::QueueWait, takenAt - (job.deadline - options_.requestDeadline));
            timings_->recordValue(Stage::BatchSize, batch.size());
        }
        // Answers the lookup alone decided go back before the counter upsert runs.
        judge.judge(batch, [this](std::vector<Job*>& decided) { handBack(decided); });
        std::vector<Job*> rest;
        for (auto& job : batch)
            if (!job.answered) rest.push_back(&job);
        handBack(rest);
        batch.clear();
    }
}

// The file is rewritten whole, so a benchmark reads a consistent snapshot at any moment.
void Daemon::writeTimings() {
    [[maybe_unused]] auto written = writeFileAtomic(options_.timingsPath, timings_->text());
}

void Daemon::runTimingsWriter() {
    std::unique_lock lock(timingsMu_);
    while (!stopping_.load()) {
        timingsStop_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_.load(); });
        writeTimings();
    }
}

}  // namespace twql::policy
