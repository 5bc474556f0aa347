// The last three reconcile steps: reload OpenDKIM and OpenDMARC while DKIM signing is
// active, and enable and reload Postgrey while it is installed and greylisting is on.
// A step whose condition does not hold succeeds without doing anything. Tools run through
// the reconciler's runner, so each has its time limit.
#pragma once

#include "core/error.h"
#include "mailconf/antispam_settings.h"

namespace twql::mailconf {

// "OpenDKIM: reload": systemctl reload-or-restart opendkim.
Result<void> reloadOpenDKIM(bool dkimSigningActive);

// "OpenDMARC: reload": systemctl reload-or-restart opendmarc, when opendmarc is on PATH.
Result<void> reloadOpenDMARC(bool dkimSigningActive);

// "Postgrey: enable + reload": systemctl enable postgrey (a failure is logged as
// "postgrey enable: ..." and ignored), then systemctl reload-or-restart postgrey.
Result<void> enableAndReloadPostgrey(bool postgreyInstalled, const AntiSpamSettings& settings);

}  // namespace twql::mailconf
