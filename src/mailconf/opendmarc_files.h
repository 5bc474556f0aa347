// The reconciler's OpenDMARC writer: opendmarc.conf for this host and the hosts whose mail
// is not checked, written through atomicWrite only where OpenDMARC is installed.
#pragma once

#include <string_view>

#include "core/error.h"

namespace twql::mailconf {

inline constexpr std::string_view kOpenDMARCConfPath = "/etc/opendmarc.conf";
inline constexpr std::string_view kOpenDMARCDir = "/etc/opendmarc";
inline constexpr std::string_view kOpenDMARCIgnoreHostsPath = "/etc/opendmarc/ignore.hosts";

// Without the opendmarc program on PATH: nothing. Otherwise /etc/opendmarc (0750 when
// created), then the two files; the first failure ends the step. A host name holding a
// line break is refused before anything is written.
Result<void> writeOpenDMARCConfig(std::string_view hostname);

}  // namespace twql::mailconf
