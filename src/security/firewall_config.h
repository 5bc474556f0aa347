// The port firewall's stored configuration /etc/tarnwell-quayline/firewall.json: the
// records, their JSON form on disk, the default rule set, and loading and saving. What is
// stored is applied only by ApplyFirewall (firewall_apply.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace twql::security {

inline constexpr std::string_view kFirewallConfigPath = "/etc/tarnwell-quayline/firewall.json";

struct PortRule {
    int64_t Port = 0;
    std::string Service;
    std::string Description;
    std::string Policy;  // "allow", "block" or "restrict"; anything else acts as "allow"
    // Sources admitted under "restrict". Absent (JSON null) and empty ([]) are kept apart
    // so a stored file reads back as written; both apply alike.
    std::optional<std::vector<std::string>> AllowedIPs;

    bool operator==(const PortRule&) const = default;
};

struct FirewallConfig {
    std::vector<PortRule> Ports;  // applied in this order

    bool operator==(const FirewallConfig&) const = default;
};

// The eight mail and admin ports, each "allow" with an empty list.
FirewallConfig DefaultFirewallConfig();

OrderedJson toJson(const FirewallConfig& config);

// Decodes a JSON value; unknown keys are ignored, null leaves a field empty. The error
// names the offending field. Nothing is validated beyond the JSON types.
Result<FirewallConfig> firewallConfigFromJson(const Json& value);

// Decodes JSON text (the file's content).
Result<FirewallConfig> parseFirewallConfig(std::string_view text);

// The file's text: two-space indent, no final line break, <, >, & escaped.
std::string firewallConfigText(const FirewallConfig& config);

// The stored configuration, or the default when there is no file (not written then).
Result<FirewallConfig> LoadFirewallConfig();

// Writes the file in place; a new file gets mode 0640.
Result<void> SaveFirewallConfig(const FirewallConfig& config);

}  // namespace twql::security
