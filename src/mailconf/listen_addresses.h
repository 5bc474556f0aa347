// The addresses Postfix (inet_interfaces in main.cf) and Dovecot (our listen file) accept
// connections on: read through postconf/doveconf, set and followed by a service restart.
// Used by the listen-address endpoints of ServiceHandler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::mailconf {

inline constexpr std::string_view kDovecotListenPath = "/etc/dovecot/conf.d/99-tarnwell-quayline-listen.conf";

// The check at the edge for setter entries, which become part of a main.cf line or a
// Dovecot configuration line: an IP address (IPv6 also in brackets), "*", or a name that
// passes the host-name check ("all", "loopback-only", "localhost" ...). Fails with
// `ips: invalid listen address "ENTRY"` for the first entry that is none of these.
Result<void> checkListenAddresses(const std::vector<std::string>& entries);

namespace postfix {

// inet_interfaces as a list: {"all"} or {"loopback-only"} for those words, otherwise the
// comma-separated entries; empty when postconf fails or prints no "=".
std::vector<std::string> GetListenIPs();

// Sets inet_interfaces ("all" for an empty list, else the entries joined with ", ") with
// `postconf -e` under postfixFilesLock(), then runs `systemctl restart postfix`. Either
// run's failure is returned; a failed postconf skips the restart.
Result<void> SetListenIPs(const std::vector<std::string>& ips);

}  // namespace postfix

namespace dovecot {

// Dovecot's listen setting as a list: {"*"} for "*" or "::" alone, otherwise the
// comma-separated entries; empty when doveconf fails or prints no "=".
std::vector<std::string> GetListenIPs();

// Writes "listen = VALUE\n" ("*" for an empty list) to the listen file (mode 0644), then
// runs `systemctl restart dovecot`. A failed write skips the restart.
Result<void> SetListenIPs(const std::vector<std::string>& ips);

}  // namespace dovecot

}  // namespace twql::mailconf
