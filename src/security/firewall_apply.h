// Turning the firewall configuration into iptables rules: the chain TWQL_FW in the filter
// table, and one INPUT jump per configured TCP port. Applies are serialised; the status
// is the chain listing. Also the start-up re-apply of a saved configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/logger.h"
#include "security/firewall_config.h"

namespace twql::security {

inline constexpr std::string_view kFirewallChain = "TWQL_FW";
inline constexpr std::string_view kFirewallNotActive = "(chain not active — click Apply to activate firewall)";

// Removes this configuration's jumps and every other INPUT jump to the chain, recreates
// the chain, then adds one jump and its rules per port in order. Stops at the first
// failed chain creation or jump, returning its error; per-policy rules that iptables
// refuses (a bad address) are skipped.
Result<void> ApplyFirewall(const FirewallConfig& config);

// The chain listing trimmed, or kFirewallNotActive when it cannot be listed.
std::string FirewallStatus();

// The delete commands (arguments after "iptables") for the INPUT rules in an
// `iptables -S INPUT` listing that jump to the chain.
std::vector<std::vector<std::string>> chainJumpDeletions(std::string_view listing);

// Start-up: when firewall.json exists and loads, apply it and log the outcome; a file
// that does not load is skipped silently.
void applySavedFirewall(Logger& log);

}  // namespace twql::security
