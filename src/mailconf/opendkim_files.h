// The reconciler's OpenDKIM side: the usable keys found under /etc/opendkim/keys and the
// four files that make OpenDKIM sign with them (opendkim.conf, TrustedHosts, KeyTable,
// SigningTable), all written through atomicWrite.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace twql::mailconf {

inline constexpr std::string_view kOpenDKIMConfPath = "/etc/opendkim.conf";
inline constexpr std::string_view kOpenDKIMDir = "/etc/opendkim";
inline constexpr std::string_view kOpenDKIMTrustedHostsPath = "/etc/opendkim/TrustedHosts";
inline constexpr std::string_view kOpenDKIMKeyTablePath = "/etc/opendkim/KeyTable";
inline constexpr std::string_view kOpenDKIMSigningTablePath = "/etc/opendkim/SigningTable";

struct DkimKeyEntry {
    std::string Domain;
    std::string Selector;
    std::string PrivatePath;  // logical path of <selector>.private
};

// The listed keys whose domain directory and selector pass the name checks (a name made
// by hand could otherwise add lines to KeyTable or SigningTable; such keys are skipped
// with a line on standard error) and whose .private file exists, in listing order.
// Never fails: an unreadable tree is no keys.
std::vector<DkimKeyEntry> scanDKIMKeys();

// No keys: nothing is written (existing files stay). Otherwise /etc/opendkim (0750 when
// created), then the four files in order; the first failure ends the step.
Result<void> writeOpenDKIMConfig(const std::vector<DkimKeyEntry>& keys);

}  // namespace twql::mailconf
