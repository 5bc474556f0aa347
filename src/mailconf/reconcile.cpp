#include "mailconf/reconcile.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "core/config.h"
#include "core/process.h"
#include "core/strings.h"
#include "mailconf/antispam_settings.h"
#include "mailconf/db_creds.h"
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

std::string machineHostname() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0) return "";
    name[HOST_NAME_MAX] = '\0';
    return name;
}

ReconcileInputs gatherInputs(DbCreds creds, const ReconcileSettings& settings) {
    ReconcileInputs in;
    in.creds = std::move(creds);
    in.mailBaseDir = settings.mailBaseDir;
    in.hostname = machineHostname();
    in.cert = ops::ActiveCert(in.hostname);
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
        {"Postfix: validate main.cf + master.cf", [] { return validatePostfixConfig(); }, true},
        {"Dovecot: validate config", [] { return validateDovecotConfig(); }, true},
        {"Dovecot: reload", [] { return run("systemctl", {"reload-or-restart", "dovecot"}, toolTimeLimit()); }},
        {"Postfix: reload", [] { return run("postfix", {"reload"}, toolTimeLimit()); }},
        {"OpenDKIM: reload", [&] { return reloadOpenDKIM(in.dkimSigning); }},
        {"OpenDMARC: reload", [&] { return reloadOpenDMARC(in.dkimSigning); }},
        {"Postgrey: enable + reload", [&] { return enableAndReloadPostgrey(in.postgrey, in.antiSpam); }},
    };
}

Result<void> reconcileOnce(const ReconcileLog& log) {
    ReconcileSettings settings = loadReconcileSettings();
    auto creds = parseDBURL(settings.databaseUrl);
    if (!creds) return failWrapped("parse DATABASE_URL", creds.error());
    ReconcileInputs inputs = gatherInputs(std::move(*creds), settings);
    // Held for the whole run: main.cf and master.cf stay as this run leaves them (or puts
    // them back) until it has validated and reloaded.
    std::lock_guard files(postfixFilesLock());
    return runReconcileSteps(reconcileSteps(inputs), log);
}

}  // namespace

ReconcileQueue& reconcileQueue() {
    static ReconcileQueue queue(reconcileOnce, [](std::string_view line) { stderrLine(line); });
    return queue;
}

Result<void> Reconcile(const ReconcileLog& log) { return reconcileQueue().runNow(log); }

void ReconcileBackground(std::string reason) { reconcileQueue().runBackground(std::move(reason)); }

Result<void> validatePostfixConfig() {
    if (!onPath("postfix")) return {};
    return run("postfix", {"check"}, toolTimeLimit());
}

Result<void> validateDovecotConfig() {
    if (!onPath("doveconf")) return {};
    auto ran = runBounded({"doveconf", "-n"}, OutputMode::Combined);
    if (!ran) return failf("doveconf -n: {}: {}", ran.error().error.message, trimSpace(ran.error().output));
    return {};
}

}  // namespace twql::mailconf
