/*
 * Three reconcile steps that reload OpenDKIM, OpenDMARC and Postgrey through systemctl. Each
 * returns success at once when its condition is false.
 */
#include "mailconf/milter_activation.h"

#include "core/config.h"
#include "core/process.h"
#include "mailconf/tool_run.h"

namespace twql::mailconf {

Result<void> reloadOpenDKIM(bool dkimSigningActive) {
    if (!dkimSigningActive) return {};
    return run("systemctl", {"reload-or-restart", "opendkim"});
}

Result<void> reloadOpenDMARC(bool dkimSigningActive) {
    if (!dkimSigningActive || !lookPath("opendmarc")) return {};
    return run("systemctl", {"reload-or-restart", "opendmarc"});
}

Result<void> enableAndReloadPostgrey(bool postgreyInstalled, const AntiSpamSettings& settings) {
    if (!postgreyInstalled || !settings.GreylistEnabled) return {};
    // An enable failure is only logged, so the reload still runs and decides the result.
    if (auto enabled = run("systemctl", {"enable", "postgrey"}); !enabled)
        stderrLine("postgrey enable: " + enabled.error().message);
    return run("systemctl", {"reload-or-restart", "postgrey"});
}

}  // namespace twql::mailconf
