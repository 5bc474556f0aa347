// The SMTP access-policy delegation server that Postfix consults for every recipient:
// listens on 127.0.0.1:10031, serves each Postfix connection on a thread of its own with a
// small stack (many requests per connection; Postfix keeps one connection per smtpd),
// judges each request with evaluate() and answers "action=...\n\n". Runs whether or not a
// database is connected: it reads the pool from the shared PoolRef on every request and
// answers "DUNNO" while there is none or while the database does not answer within the
// request's deadline, so mail is never held up by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/error.h"
#include "policy/db_slots.h"
#include "policy/policy_request.h"
#include "policy/policy_store.h"
#include "policy/seen_instances.h"

namespace twql::policy {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:10031";

// kDefaultListenAddress, unless TWQL_POLICY_ADDR is set: tests run several servers on one
// host and give each its own port.
std::string listenAddress();

struct DaemonOptions {
    ClockFn clock;                                    // default: steady_clock::now
    std::chrono::milliseconds requestDeadline{1000};  // all database work of one request
    std::chrono::seconds sweepInterval{300};          // period of the cleaner
    std::chrono::seconds instanceMaxAge{600};         // how long a counted instance is remembered
    int databaseSlots = 0;                            // concurrent database users; 0: the pool default
};

class Daemon {
public:
    explicit Daemon(Store store, DaemonOptions options = {});
    ~Daemon();  // Stop()
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Opens the listener ("host:port"; port 0 picks one) and returns the address it is bound
    // to. Failure: "policyd listen ADDR: listen tcp ADDR: bind: address already in use".
    Result<std::string> Listen(const std::string& address);

    // Starts the accept loop and the cleaner on threads of their own; returns at once.
    // Accept errors are retried, after a short pause unless the error was passing.
    void Start();

    // Closes the listener and every connection, stops the cleaner and waits for all
    // threads. The server process never calls it; tests and the destructor do.
    void Stop();

    // The action for one request (without "action="): the ten rules, first match wins.
    std::string evaluate(const Request& request);

    bool markInstance(std::string_view instance) { return seen_.markInstance(instance); }
    // One pass of the cleaner: forgets instances older than instanceMaxAge.
    void sweepSeen() { seen_.sweep(options_.instanceMaxAge); }

private:
    void acceptLoop();
    void cleanSeen();
    // Serves one connection until Postfix closes it, a line is too long or Stop().
    void handle(int fd);
    bool spawnConnection(int fd);
    static void* connectionMain(void* arg);

    std::string judgeSender(const Request& request, const Deadline& deadline);

    Store store_;
    DaemonOptions options_;
    SeenInstances seen_;
    DbSlots slots_;

    int listenFd_ = -1;
    std::thread acceptor_;
    std::thread cleaner_;

    std::mutex mu_;  // guards the fields below
    std::condition_variable changed_;
    bool stopping_ = false;
    std::unordered_set<int> connections_;  // open connection sockets
    int running_ = 0;                      // connection threads not yet finished
};

}  // namespace twql::policy
