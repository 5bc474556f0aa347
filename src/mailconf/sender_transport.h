// Sender-dependent transports: each domain with an outgoing address sends through its own
// SMTP transport bound to that address. Writes /etc/postfix/sender_transport from the full
// domain map, adds missing transports to master.cf, then compiles the map and reloads
// Postfix. Called by the domain endpoints after every create and delete.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::mailconf {

inline constexpr std::string_view kSenderTransportPath = "/etc/postfix/sender_transport";
inline constexpr std::string_view kMasterCfPath = "/etc/postfix/master.cf";

// "smtp_" + the address with every "." and ":" replaced by "_" (a ":" would end the
// transport name in the map and break the master.cf service name).
std::string transportName(std::string_view address);

// Rewrites the map from domain name → outgoing address (empty: no line), makes sure every
// distinct address has its master.cf entry, then runs postconf (only when some address is
// set), postmap and `postfix reload`, whose failures are ignored. Fails with
// "write sender_transport: ..." or the first master.cf error; then nothing after it runs.
// Holds postfixFilesLock() throughout. The map must hold only names that passed the
// host-name check and addresses that are empty or IP addresses (DomainStore::DomainIPMap).
Result<void> ApplyTransportConfig(const std::map<std::string, std::string>& domainIPs);

// Reads the map with `readDomainIPs` and applies it as above, both under
// postfixFilesLock(), so an older map can never overwrite a newer one. Calls that arrive
// while an apply runs are served together by the next one, which reads the whole map
// afresh: a thousand domain changes in a burst cost a few reloads, not a thousand.
// Returns once an apply that started after the call has finished, with its outcome; a
// failed read is "read domain addresses: ..." and changes nothing.
using DomainIPSource = std::function<Result<std::map<std::string, std::string>>()>;
Result<void> applyTransportsFrom(const DomainIPSource& readDomainIPs);

// Appends the transport entry for one address to master.cf unless the file already names
// the transport; an unreadable master.cf is success. The caller holds postfixFilesLock().
Result<void> ensureMasterTransport(std::string_view address);

}  // namespace twql::mailconf
