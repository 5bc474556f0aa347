#include "mailconf/reconcile.h"

#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/host_path.h"
#include "core/mail_hostname.h"
#include "core/name_checks.h"
#include "core/process.h"
#include "core/strings.h"
#include "mailconf/antispam_settings.h"
#include "mailconf/cert_record_hint.h"
#include "mailconf/db_creds.h"
#include "mailconf/dry_run.h"
#include "mailconf/dovecot_files.h"
#include "mailconf/master_cf_blocks.h"
#include "mailconf/milter_activation.h"
#include "mailconf/opendkim_files.h"
#include "mailconf/opendmarc_files.h"
#include "mailconf/postfix_files_lock.h"
#include "mailconf/postfix_main_cf.h"
#include "mailconf/postfix_sql_files.h"
#include "mailconf/postgrey_files.h"
#include "mailconf/reconcile_queue.h"
#include "mailconf/reconcile_settings.h"
#include "mailconf/tool_limit.h"
#include "mailconf/tool_run.h"
#include "ops/tls_files.h"

namespace twql::mailconf {

namespace {

// Everything a run needs, gathered once before its first step; no step looks again.
struct ReconcileInputs {
    DbCreds creds;
    std::string mailBaseDir;
    std::string hostname;
    ops::ActiveCertChoice cert;
    std::vector<DkimKeyEntry> dkimKeys;
    bool dkimSigning = false;
    bool policydSPF = false;
    bool spampd = false;
    bool clamsmtpd = false;
    bool postgrey = false;
    AntiSpamSettings antiSpam;
};

bool onPath(std::string_view program) { return lookPath(program).has_value(); }

// What the last successful run configured; guarded by its own lock, set inside the run lock.
std::mutex appliedMu;
std::optional<AppliedTLS> lastApplied;

ReconcileInputs gatherInputs(DbCreds creds, const ReconcileSettings& settings) {
    ReconcileInputs in;
    in.creds = std::move(creds);
    in.mailBaseDir = settings.mailBaseDir;
    in.hostname = mailHostname();
    in.cert = ops::ActiveCert(in.hostname, loadCertRecordHint(in.creds, in.hostname));
    in.dkimKeys = scanDKIMKeys();
    in.dkimSigning = !in.dkimKeys.empty() && onPath("opendkim");
    in.policydSPF = onPath("policyd-spf");
    in.spampd = onPath("spampd");
    in.clamsmtpd = onPath("clamsmtpd");
    in.postgrey = onPath("postgrey");
    in.antiSpam = loadAntiSpamSettings(in.creds);
    return in;
}

PostfixMainInputs postfixMainInputs(const ReconcileInputs& in) {
    PostfixMainInputs main;
    main.mailBaseDir = in.mailBaseDir;
    main.certActive = in.cert.found;
    main.certPath = in.cert.certPath;
    main.keyPath = in.cert.keyPath;
    main.dkimSigning = in.dkimSigning;
    main.policydSPF = in.policydSPF;
    main.spampd = in.spampd;
    main.clamsmtpd = in.clamsmtpd;
    main.postgrey = in.postgrey;
    main.dnsblEnabled = in.antiSpam.DNSBLEnabled;
    main.dnsblZones = in.antiSpam.DNSBLZoneList();
    main.greylistEnabled = in.antiSpam.GreylistEnabled;
    return main;
}

std::vector<ReconcileStep> reconcileSteps(const ReconcileInputs& in) {
    // The steps outlive this call: cert is captured by value, the inputs by reference.
    const bool cert = in.cert.found;
    return {
        {"Dovecot: write SQL auth config", [&] { return writeDovecotSQL(in.creds, in.mailBaseDir); }},
        {"Dovecot: write auth drop-in", [&, cert] { return writeDovecotAuth(cert); }},
        {"Dovecot: write mail location", [&] { return writeDovecotMail(in.mailBaseDir); }},
        {"Dovecot: write master service sockets", [] { return writeDovecotMaster(); }},
        {"Dovecot: write SSL config", [&, cert] { return writeDovecotSSL(cert, in.cert.certPath, in.cert.keyPath); }},
        {"Postfix: create SQL lookup dir", [] { return createPostfixSQLDir(); }},
        {"Postfix: write virtual_domains lookup", [&] { return writePostfixVirtualDomains(in.creds); }},
        {"Postfix: write virtual_mailboxes lookup", [&] { return writePostfixVirtualMailboxes(in.creds); }},
        {"Postfix: write virtual_aliases lookup", [&] { return writePostfixVirtualAliases(in.creds); }},
        {"Postfix: apply main.cf settings", [&] { return applyPostfixMainCF(postfixMainInputs(in)); }},
        {"Postfix: rewrite submission (587) + smtps (465)", [cert] { return rewriteSubmissionPorts(cert); }},
        {"Postfix: add policyd-spf service to master.cf", [] { return addPolicydSPFToMasterCF(); }},
        {"Postfix: add spampd reinjection service to master.cf",
         [&] { return addContentFilterToMasterCF(in.spampd, in.clamsmtpd); }},
        {"Postgrey: write daemon options + whitelist files", [&] { return writePostgreyConfig(in.postgrey, in.antiSpam); }},
        {"OpenDKIM: write config files", [&] { return writeOpenDKIMConfig(in.dkimKeys); }},
        {"OpenDMARC: write config", [&] { return writeOpenDMARCConfig(in.hostname); }},
        {"Postfix: validate main.cf + master.cf", [] { return validatePostfixConfig(); }},
        // From here on the files stand: both checkers passed, and the reloads that follow
        // may already have loaded them.
        {"Dovecot: validate config", [] { return validateDovecotConfig(); }, true},
        {"Dovecot: reload", [] { return run("systemctl", {"reload-or-restart", "dovecot"}, toolTimeLimit()); }},
        {"Postfix: reload", [] { return run("postfix", {"reload"}, toolTimeLimit()); }},
        {"OpenDKIM: reload", [&] { return reloadOpenDKIM(in.dkimSigning); }},
        {"OpenDMARC: reload", [&] { return reloadOpenDMARC(in.dkimSigning); }},
        {"Postgrey: enable + reload", [&] { return enableAndReloadPostgrey(in.postgrey, in.antiSpam); }},
    };
}

// The settings and credentials of a run, read afresh from the environment file, and
// everything gathered from them.
Result<ReconcileInputs> readInputs() {
    ReconcileSettings settings = loadReconcileSettings();
    auto creds = parseDBURL(settings.databaseUrl);
    if (!creds) return failWrapped("parse DATABASE_URL", creds.error());
    // The directory is written unquoted into Dovecot's SQL string literal and Postfix's
    // settings; the wizard checks it, but the environment file can be edited by hand.
    if (auto plain = validate::plainAbsolutePath(settings.mailBaseDir); !plain)
        return failWrapped("MAIL_BASE_DIR", plain.error());
    return gatherInputs(std::move(*creds), settings);
}

Result<void> reconcileOnce(const ReconcileLog& log) {
    auto inputs = readInputs();
    if (!inputs) return std::unexpected(inputs.error());
    // Held for the whole run: main.cf and master.cf stay as this run leaves them (or puts
    // them back) until it has validated and reloaded.
    std::lock_guard files(postfixFilesLock());
    auto done = runReconcileSteps(reconcileSteps(*inputs), log);
    if (done) {
        std::lock_guard applied(appliedMu);
        lastApplied = AppliedTLS{inputs->hostname, inputs->cert};
    }
    return done;
}

// Output of a check shown to the administrator: masked, and bounded like everything else
// a tool can make long.
constexpr size_t kCheckOutputLimit = 16 * 1024;

// A checker run on the dry run's scratch copy; its outcome is recorded, never an error, so
// the run goes on to report every other change as well.
void checkScratchCopy(DryRunRecord& dry, std::string name, std::vector<std::string> argv) {
    CheckOutcome outcome;
    outcome.name = std::move(name);
    for (const std::string& arg : argv) outcome.command += (outcome.command.empty() ? "" : " ") + arg;
    auto ran = runBounded(std::move(argv), OutputMode::Combined);
    outcome.ok = ran.has_value();
    std::string output = ran ? ran->output : ran.error().error.message + ": " + ran.error().output;
    output = std::string(trimSpace(output));
    if (output.size() > kCheckOutputLimit) output = output.substr(0, kCheckOutputLimit) + "\n[output cut]";
    for (const std::string& line : splitLines(output))
        outcome.output += (outcome.output.empty() ? "" : "\n") + maskCredentials(line);
    dry.checks.push_back(std::move(outcome));
}

void notInstalled(DryRunRecord& dry, std::string name, std::string_view program) {
    dry.checks.push_back({std::move(name), "", true, fmt::format("{} is not installed: not checked", program)});
}

// reconcileOnce, counted.
Result<void> measuredRun(const ReconcileLog& log) {
    auto started = std::chrono::steady_clock::now();
    auto done = reconcileOnce(log);
    auto& metrics = reconcileMetrics();
    metrics.durationSeconds.observe(std::chrono::steady_clock::now() - started);
    (done ? metrics.succeeded : metrics.failed).add();
    return done;
}

}  // namespace

ReconcileMetrics& reconcileMetrics() {
    static ReconcileMetrics metrics;
    return metrics;
}

ReconcileQueue& reconcileQueue() {
    static ReconcileQueue queue(measuredRun, [](std::string_view line) { stderrLine(line); });
    return queue;
}

Result<void> Reconcile(const ReconcileLog& log) { return reconcileQueue().runNow(log); }

void ReconcileBackground(std::string reason) { reconcileQueue().runBackground(std::move(reason)); }

Result<AppliedTLS> reconcileForTLS(const ReconcileLog& log) {
    if (auto done = Reconcile(log); !done) return std::unexpected(done.error());
    // Read after the run: a run that ended since configured what the services use now.
    std::lock_guard applied(appliedMu);
    if (!lastApplied) return fail("reconcile: nothing applied");
    return *lastApplied;
}

Result<DryRunReport> reconcileDryRun(const ReconcileLog& log) {
    return reconcileQueue().runExclusive([&]() -> Result<DryRunReport> {
        auto inputs = readInputs();
        if (!inputs) return std::unexpected(inputs.error());
        // As in a real run: main.cf and master.cf do not change under the copy or the diff.
        std::lock_guard files(postfixFilesLock());
        ScratchCopy scratch;
        if (auto made = scratch.create(); !made) return std::unexpected(made.error());
        DryRunRecord record;
        record.scratchRoot = scratch.root();
        std::vector<std::string> lines;
        Result<void> done;
        {
            DryRunScope scope(record);
            done = runReconcileSteps(reconcileSteps(*inputs), [&](std::string_view line) {
                lines.emplace_back(line);
                log(line);
            });
        }
        if (!done) return std::unexpected(done.error());
        auto report = dryRunReport(record);
        if (report) report->log = std::move(lines);
        return report;
    });
}

Result<void> validatePostfixConfig() {
    DryRunRecord* dry = currentDryRun();
    if (!onPath("postfix")) {
        if (dry) notInstalled(*dry, "postfix check", "postfix");
        return {};
    }
    if (dry) {
        checkScratchCopy(*dry, "postfix check",
                         {"postfix", "-c", hostPath(dry->scratchPath("/etc/postfix")).string(), "check"});
        return {};
    }
    return run("postfix", {"check"}, toolTimeLimit());
}

Result<void> validateDovecotConfig() {
    DryRunRecord* dry = currentDryRun();
    if (!onPath("doveconf")) {
        if (dry) notInstalled(*dry, "doveconf", "doveconf");
        return {};
    }
    if (dry) {
        checkScratchCopy(*dry, "doveconf",
                         {"doveconf", "-n", "-c", hostPath(dry->scratchPath("/etc/dovecot/dovecot.conf")).string()});
        return {};
    }
    auto ran = runBounded({"doveconf", "-n"}, OutputMode::Combined);
    if (!ran) return failf("doveconf -n: {}: {}", ran.error().error.message, trimSpace(ran.error().output));
    return {};
}

}  // namespace twql::mailconf
