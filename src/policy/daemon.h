// The SMTP access-policy delegation server that Postfix consults for every recipient:
// listens on 127.0.0.1:10031 and serves every Postfix connection from one event loop
// (many requests per connection; Postfix keeps one connection per smtpd and reuses it for
// up to 300 s). Requests that need the database are judged in batches by a few database
// threads on sessions of their own (see batch_judge.h); the loop answers each request by
// its deadline whatever the database does, so a stopped, frozen or unreachable database
// costs Postfix at most that long per recipient, and never holds up mail: "DUNNO".
//
// Bounds: the connection table is limited (when full, the longest-idle connection is
// dropped for the new one), idle connections are closed after idleTimeout, a connection
// has at most a few requests unanswered, and at most 64 KiB of answers unsent, before the
// loop stops reading it, and the remembered message instances are a bounded table of
// fixed-size keys.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "policy/batch_judge.h"
#include "policy/policy_metrics.h"
#include "policy/policy_request.h"
#include "policy/policy_store.h"
#include "policy/seen_instances.h"
#include "policy/timings.h"

namespace twql::policy {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:10031";

// kDefaultListenAddress, unless TWQL_POLICY_ADDR is set: tests run several servers on one
// host and give each its own port.
std::string listenAddress();

struct DaemonOptions {
    ClockFn clock;  // default: steady_clock::now; ages the remembered instances
    // From the moment a request's last line is read until its answer is sent, whatever
    // the database does: under Postfix's one second, scheduling included.
    std::chrono::milliseconds requestDeadline{950};
    std::chrono::seconds sweepInterval{300};        // period of the cleaner
    std::chrono::seconds instanceMaxAge{600};       // how long a counted instance is remembered
    std::size_t instanceCapacity = kDefaultSeenCapacity;  // most instances remembered at once
    int databaseSessions = 2;                       // database threads, one session each
    std::size_t maxBatch = 256;                     // requests judged together at most
    std::size_t maxConnections = 0;                 // 0: from the descriptor limit
    std::chrono::milliseconds idleTimeout{300'000};  // Postfix reuses a connection this long
    // Benchmarks only: when set, the stage histograms (timings.h) are kept and written to
    // this logical path once a second and at stop().
    std::string timingsPath;
};

class Daemon {
public:
    explicit Daemon(Store store, DaemonOptions options = {});
    ~Daemon();  // stop()
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Opens the listener ("host:port"; port 0 picks one) and returns the address it is bound
    // to. Failure: "policyd listen ADDR: listen tcp ADDR: bind: address already in use".
    Result<std::string> listen(const std::string& address);

    // Starts the event loop and the database threads; returns at once.
    void start();

    // Closes the listener and every connection and waits for all threads. The server
    // process never calls it; tests and the destructor do.
    void stop();

    bool markInstance(std::string_view instance) { return seen_.markInstance(instance); }
    // One pass of the cleaner: forgets instances older than instanceMaxAge.
    void sweepSeen() { seen_.sweep(options_.instanceMaxAge); }

    // Postfix connections open right now.
    std::size_t connectionCount() const { return openConnections_.load(); }

private:
    struct Conn;
    struct Reply {
        uint64_t seq;
        bool ready;
        std::string action;
        SteadyClock::time_point readAt;  // when its last line was read
    };
    struct Answer {
        uint64_t connection;
        uint64_t seq;
        std::string action;
        SteadyClock::time_point readAt{};
        SteadyClock::time_point decidedAt{};  // set only while timings are kept
    };
    struct DueAnswer {
        SteadyClock::time_point at;
        uint64_t connection;
        uint64_t seq;
    };

    // Event loop (one thread): everything below up to the queue is its own.
    void runLoop();
    int nextTimeoutMs(SteadyClock::time_point now) const;
    void acceptAll(SteadyClock::time_point now);
    void addConnection(Fd fd, SteadyClock::time_point now);
    void readFrom(Conn& c, SteadyClock::time_point now);
    static bool mustPause(const Conn& c);
    void resumeIfRoom(Conn& c, SteadyClock::time_point now);
    void requestComplete(Conn& c, SteadyClock::time_point now);
    // Counted in the metrics unless the request was answered already or its connection is gone.
    void answer(uint64_t connection, uint64_t seq, std::string action, Decision decision);
    void flush(Conn& c);
    void updateEvents(Conn& c);
    void closeIfDone(Conn& c);
    void closeConnection(Conn& c);
    bool dropLongestIdle();
    void housekeeping(SteadyClock::time_point now);
    void takeResults();
    void submitJobs();

    // Database threads.
    void judgeBatches();
    void handBack(std::vector<Job*>& jobs);

    void writeTimings();
    void runTimingsWriter();

    Store store_;
    DaemonOptions options_;
    SeenInstances seen_;

    Fd listenFd_;
    Fd epollFd_;
    Fd wakeFd_;  // eventfd: results are ready, or stop()
    std::thread loop_;
    std::vector<std::thread> judges_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> openConnections_{0};

    std::size_t maxConnections_ = 0;
    uint64_t nextConnectionId_ = 2;  // 0 and 1 tag the listener and the wake-up descriptor
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> connections_;
    std::list<Conn*> byLastRead_;     // longest idle first
    std::deque<DueAnswer> dueAnswers_;  // in arrival order, so also by due time
    std::vector<Job> newJobs_;        // read this round, not yet handed to the judges
    SteadyClock::time_point acceptResumeAt_{};
    bool acceptPaused_ = false;
    SteadyClock::time_point nextSweep_{};
    SteadyClock::time_point nextIdleCheck_{};

    // Between the loop and the database threads.
    std::mutex queueMu_;
    std::condition_variable queueChanged_;
    std::deque<Job> queued_;
    bool judgesStop_ = false;
    std::mutex resultsMu_;
    std::vector<Answer> results_;

    std::unique_ptr<Timings> timings_;  // null unless options_.timingsPath is set
    std::thread timingsWriter_;
    std::mutex timingsMu_;
    std::condition_variable timingsStop_;
};

}  // namespace twql::policy
