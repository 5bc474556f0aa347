// The setup wizard below its endpoints: the readiness probes, the cleaning of the chosen
// mail directory, the shared log of the current run, the background run (installer →
// database connection → schema → self-signed pair and its record → reconcile) and the
// event form of the log stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time_format.h"
#include "setup/installer.h"
#include "store/cert_store.h"

namespace twql::db {
class Pool;
class PoolRef;
}  // namespace twql::db

namespace twql::setup {

inline constexpr std::string_view kDefaultMailBaseDir = "/var/mail/vhosts";

// The reconcile, writing its progress lines through log.
using ReconcileFn = std::function<Result<void>(std::function<void(std::string_view)> log)>;
// The not-after time of the first certificate of a PEM file (a logical path).
using CertExpiryFn = std::function<Result<SystemTime>(const std::string& path)>;

struct SetupStatus {
    bool isSetup = false;
    bool databaseReady = false;
    bool postfixReady = false;
    bool dovecotReady = false;
    bool filesystemReady = false;
    std::string message;
};

// The four probes: PostgreSQL answers (ping on the pool by the deadline, else `pg_isready -q`), postconf
// and doveadm on PATH, the vmail user exists.
SetupStatus CheckStatus(const std::shared_ptr<db::Pool>& pool, Deadline deadline);
bool vmailUserExists();

// The cleaned absolute path, or "" when the input is not acceptable: relative, holding
// CR, LF or NUL, or naming a system directory (the root, /home, anything at or below
// /bin, /boot, /dev, /etc, /lib, /lib64, /proc, /root, /run, /sbin, /sys, /usr, and
// /var except below /var/mail and at or below /var/vmail) that must never be handed to
// the vmail user.
std::string sanitizeMailBaseDir(std::string_view path);

// One log line as a server-sent event: one "data: " field per line of its text (CR, LF
// and CRLF all break lines), then the blank line.
std::string sseEvent(std::string_view line);
inline constexpr std::string_view kSseDone = "data: __DONE__\n\n";

// The running flag and the log lines of the current (or last) run, under one lock.
class SetupLog {
public:
    // Checks and sets the flag under one hold of the lock, and empties the log for the run
    // that starts now; false (and nothing changed) when a run is in progress.
    bool tryStart();
    // A started run that could not begin after all.
    void abandon();
    void append(std::string line);
    void finish();
    bool running() const;

    // The lines from position `sent` of run `generation` on, waiting up to maxWait for
    // some when there are none. A new run restarts a reader at its first line.
    struct Slice {
        std::vector<std::string> lines;
        bool running = false;
        uint64_t generation = 0;
        size_t sent = 0;  // the reader's position after these lines
    };
    Slice read(uint64_t generation, size_t sent, std::chrono::milliseconds maxWait) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool running_ = false;
    uint64_t generation_ = 0;
    std::vector<std::string> lines_;
};

struct WizardDeps {
    std::shared_ptr<db::PoolRef> pool;
    std::shared_ptr<store::CertStore> certs;
    std::string listenAddr;
    ReconcileFn reconcile;
    SelfSignedFn generateSelfSigned;
    CertExpiryFn certExpiry;
    std::chrono::milliseconds connectPause{3000};  // after each failed connection attempt
};

// The background run for mail directory dir; every line goes to log. Clears the running
// flag on its way out, whatever the outcome.
void backgroundRun(const WizardDeps& deps, const std::string& dir, SetupLog& log);

}  // namespace twql::setup
