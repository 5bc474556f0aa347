// The reconcile: one pass that turns the environment file and the database into the
// configuration of Dovecot, Postfix, Postgrey, OpenDKIM and OpenDMARC, validates it with
// Postfix's and Dovecot's own checkers and reloads the services. Called by the reconcile
// endpoint and the setup wizard (Reconcile, with their log callback) and, with a reason,
// after certificate, anti-spam and backup changes (ReconcileBackground).
#pragma once

#include <string>

#include "core/error.h"
#include "core/metrics.h"
#include "mailconf/reconcile_dry_run.h"
#include "mailconf/reconcile_steps.h"
#include "ops/tls_files.h"

namespace twql::mailconf {

// Runs the 23 steps, reporting each to log, one run at a time (ReconcileQueue). Errors:
// "parse DATABASE_URL: ..." or "MAIL_BASE_DIR: ..." (not a plain absolute path) before
// any step and any log line, or "STEP NAME: ERROR".
Result<void> Reconcile(const ReconcileLog& log);

// Runs every step of a reconcile against a scratch copy of Postfix's and Dovecot's
// configuration (ScratchCopy), one run at a time with the real ones, and reports what a
// real run would change: the host's files are neither written nor reloaded. The checkers
// run on the copy (`postfix -c DIR check`, `doveconf -n -c FILE`) and their failures are
// reported, not returned. Errors: those of Reconcile before its first step, "scratch
// copy: ...", or "STEP NAME: ERROR" of a step that failed on the copy.
Result<DryRunReport> reconcileDryRun(const ReconcileLog& log);

// Every run the queue made, whoever asked for it: how it ended and how long it took.
struct ReconcileMetrics {
    metrics::Counter succeeded;
    metrics::Counter failed;
    metrics::Histogram durationSeconds{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
};
ReconcileMetrics& reconcileMetrics();

// The host name the mail services present and the TLS pair they were configured with.
struct AppliedTLS {
    std::string hostname;
    ops::ActiveCertChoice cert;
};

// Runs a reconcile now, like Reconcile, and answers what the services were configured with
// by the latest successful run (this one, or one that ended just after it); its errors.
Result<AppliedTLS> reconcileForTLS(const ReconcileLog& log);

// Runs a reconcile whose outcome goes to standard error as one dated line,
// "reconcile after REASON: ok" or "reconcile after REASON: ERROR". Callers start it on a
// thread of their own; requests that arrive during a run share one follow-up run.
void ReconcileBackground(std::string reason);

// `postfix check` and `doveconf -n`; each succeeds without a run when its program is not
// on PATH. doveconf's failure reads "doveconf -n: ERROR: OUTPUT". In a dry run each checks
// the scratch copy and records its outcome in the run's record, and succeeds.
Result<void> validatePostfixConfig();
Result<void> validateDovecotConfig();

}  // namespace twql::mailconf
