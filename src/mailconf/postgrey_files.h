// The reconciler's Postgrey writer: the daemon options (both the Debian and the RHEL file)
// and the client and recipient whitelists, written through atomicWrite whenever Postgrey
// is installed, whether or not greylisting is on.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "mailconf/antispam_settings.h"

namespace twql::mailconf {

inline constexpr std::string_view kPostgreyDebianOptionsPath = "/etc/default/postgrey";
inline constexpr std::string_view kPostgreyRHELOptionsPath = "/etc/sysconfig/postgrey";
inline constexpr std::string_view kPostgreyDir = "/etc/postgrey";
inline constexpr std::string_view kPostgreyClientsPath = "/etc/postgrey/whitelist_clients.local";
inline constexpr std::string_view kPostgreyRecipientsPath = "/etc/postgrey/whitelist_recipients";

// The daemon options text: delay (300 when 0 or less) and maximum age (35 when 0 or less).
std::string postgreyOptionsText(const AntiSpamSettings& settings);

// Not installed: nothing. Otherwise /etc/postgrey (0755 when created), both option files
// (a failure is logged as "postgrey: write PATH: ..." and does not stop the step), then
// the two whitelists; the first whitelist failure ends the step.
Result<void> writePostgreyConfig(bool postgreyInstalled, const AntiSpamSettings& settings);

}  // namespace twql::mailconf
