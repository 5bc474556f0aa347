/*
 * Implements the wizard's readiness probes, mail-directory vetting, event framing, the shared run
 * log and the background installation. A caller claims the log with SetupLog::tryStart, and
 * backgroundRun then drives the installer, connects the pool with retries, creates the schema,
 * writes the self-signed pair and its record, and reconciles the mail configuration, appending
 * every step to the log. Readers poll SetupLog::read with their generation and position and are
 * woken by each change. FinishOnExit drops the running flag on every return path of backgroundRun.
 */
#include "setup/wizard.h"

#include <thread>

#include <fmt/format.h>

#include "core/clean_path.h"
#include "core/process.h"
#include "core/strings.h"
#include "db/pool_ref.h"
#include "db/schema.h"

namespace twql::setup {

namespace {

// Exit status 0, output discarded.
bool succeeds(std::vector<std::string> argv) {
    RunOptions o;
    o.argv = std::move(argv);
    o.output = OutputMode::Combined;
    return runTool(o).has_value();
}

}  // namespace

SetupStatus CheckStatus(const std::shared_ptr<db::Pool>& pool, Deadline deadline) {
    SetupStatus s;
    // A live pool that answers ping settles the answer; with no pool or a failed ping, the exit
    // status of pg_isready decides instead.
    if (pool && pool->ping(deadline))
        s.databaseReady = true;
    else
        s.databaseReady = succeeds({"pg_isready", "-q"});
    s.postfixReady = lookPath("postconf").has_value();
    s.dovecotReady = lookPath("doveadm").has_value();
    s.filesystemReady = vmailUserExists();
    s.isSetup = s.databaseReady && s.postfixReady && s.dovecotReady && s.filesystemReady;
    s.message = s.isSetup ? "System is configured. Ready to use." : "System needs setup. Run installer to continue.";
    return s;
}

bool vmailUserExists() {
    return succeeds({"id", "vmail"});
}

namespace {

bool atOrBelow(std::string_view path, std::string_view dir) {
    // The prefix must end at a path separator, so /var/mailx is not below /var/mail, while
    // /var/mail/x is.
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

std::string sanitizeMailBaseDir(std::string_view raw) {
    std::string_view path = trimSpace(raw);
    if (path.empty() || path.front() != '/') return "";
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return "";
    // All the checks below compare the cleaned form, not the raw input.
    std::string clean = cleanPath(path);
    if (clean == "/" || clean == "/home") return "";
    for (std::string_view system : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/root", "/run",
                                    "/sbin", "/sys", "/usr"})
        if (atOrBelow(clean, system)) return "";
    if (atOrBelow(clean, "/var")) {
        // /var/mail itself is refused but /var/mail/vhosts is accepted; /var/vmail is accepted
        // both itself and below it.
        bool mailTree = (atOrBelow(clean, "/var/mail") && clean != "/var/mail") || atOrBelow(clean, "/var/vmail");
        if (!mailTree) return "";
    }
    return clean;
}

std::string sseEvent(std::string_view line) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t br = line.find_first_of("\r\n", pos);
        out += "data: ";
        out += line.substr(pos, br == std::string_view::npos ? std::string_view::npos : br - pos);
        out += '\n';
        if (br == std::string_view::npos) break;
        // A CRLF pair advances by 2 so it yields one field, not an empty one. For example,
        // "a\r\nb" gives "data: a\ndata: b\n\n", and "a\n" gives "data: a\ndata: \n\n".
        pos = br + (line[br] == '\r' && br + 1 < line.size() && line[br + 1] == '\n' ? 2 : 1);
    }
    out += '\n';
    return out;
}

bool SetupLog::tryStart() {
    {
        std::lock_guard lock(mu_);
        if (running_) return false;
        running_ = true;
        ++generation_;
        lines_.clear();
    }
    changed_.notify_all();
    return true;
}

void SetupLog::abandon() {
    {
        std::lock_guard lock(mu_);
        running_ = false;
    }
    changed_.notify_all();
}

void SetupLog::append(std::string line) {
    {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

// finish and abandon only clear the flag; the lines stay readable until the next tryStart.
void SetupLog::finish() { abandon(); }

bool SetupLog::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

SetupLog::Slice SetupLog::read(uint64_t generation, size_t sent, std::chrono::milliseconds maxWait) const {
    std::unique_lock lock(mu_);
    auto fresh = [&] {
        // A finished run that has lines counts as fresh, so a reader already caught up gets
        // running == false at once instead of waiting the full maxWait.
        return generation != generation_ || sent < lines_.size() || (!running_ && !lines_.empty());
    };
    changed_.wait_for(lock, maxWait, fresh);
    Slice s;
    // A reader from an earlier run starts over at the first line of the current run.
    if (generation != generation_) sent = 0;
    s.generation = generation_;
    s.running = running_;
    if (sent < lines_.size()) s.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(sent), lines_.end());
    s.sent = lines_.size();
    return s;
}

namespace {

// Clears the running flag however the run ends.
struct FinishOnExit {
    SetupLog& log;
    ~FinishOnExit() { log.finish(); }
};

}  // namespace

void backgroundRun(const WizardDeps& deps, const std::string& dir, SetupLog& log) {
    // Constructed first, so its destructor clears the running flag on every return below,
    // including the early ones.
    FinishOnExit finish{log};
    auto append = [&log](std::string_view line) { log.append(std::string(line)); };

    Installer installer({dir, deps.listenAddr, deps.generateSelfSigned});
    if (!installer.Run(append)) return;

    Result<void> connected;
    // At most five attempts. The pause also follows the fifth failure, so with the default 3000 ms
    // the run waits up to 15 s before giving up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        connected = deps.pool->TryConnect();
        if (connected) break;
        std::this_thread::sleep_for(deps.connectPause);
    }
    if (!connected) return append(fmt::format("DB connect failed: {}", connected.error().message));
    auto pool = deps.pool->Get();
    if (!pool) return append("DB connect failed: no pool installed");

    if (auto schema = db::InitializeSchema(*pool); !schema)
        return append(fmt::format("Schema init failed: {}", schema.error().message));
    append("Database schema ready.");

    append("\n=== Generating self-signed TLS certificate ===");
    std::string host = hostNameOrLocalhost();
    std::string tlsDir(kTLSDir);
    auto generated = deps.generateSelfSigned ? deps.generateSelfSigned(host, tlsDir)
                                             : Result<void>(fail("certificate generator not available"));
    if (!generated) {
        append(fmt::format("⚠ Self-signed cert failed (non-fatal): {}", generated.error().message));
    } else {
        append(fmt::format("✓ Self-signed certificate written to {}", tlsDir));
        store::TLSCert record;
        record.Hostname = host;
        record.CertPath = tlsDir + "/cert.pem";
        record.KeyPath = tlsDir + "/key.pem";
        record.Issuer = "self";
        if (deps.certExpiry)
            if (auto expiry = deps.certExpiry(record.CertPath)) record.ExpiresAt = formatRfc3339Seconds(*expiry);
        // An uploaded or issued certificate of this host keeps its record.
        auto written = deps.certs->upsertUnlessOtherIssuer(Deadline::none(), record);
        // Three outcomes: an error is logged, false means another issuer's record was kept, and
        // true writes silently.
        if (!written)
            append(fmt::format("⚠ Cert DB record failed (non-fatal): {}", written.error().message));
        else if (!*written)
            append(fmt::format("  (certificate record of {} kept: it is not self-signed)", host));
    }

    append("\n=== Wiring Postfix + Dovecot to DB ===");
    // A reconcile failure is only logged; the run ends normally either way, and FinishOnExit
    // clears the flag.
    auto reconciled = deps.reconcile ? deps.reconcile(append) : Result<void>(fail("reconcile not available"));
    if (!reconciled)
        append(fmt::format("Mail config failed: {}", reconciled.error().message));
    else
        append("✓ Postfix + Dovecot wired to database.");
}

}  // namespace twql::setup
