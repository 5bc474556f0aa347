/*
 * Converts the firewall configuration between JSON text and FirewallConfig, and stores it.
 * LoadFirewallConfig reads the file or falls back to the defaults. parseFirewallConfig hands the
 * parsed value to firewallConfigFromJson, which decodes each ports entry through decodeRule and
 * its field helpers. SaveFirewallConfig writes the toJson form atomically. Decoding is lenient
 * about absence, since missing or null fields keep the PortRule defaults, but strict about types:
 * it stops at the first mistyped field with a path such as ports[2].policy.
 */
#include "security/firewall_config.h"

#include <limits>

#include "core/file_reader.h"
#include "core/file_writer.h"

namespace twql::security {

namespace {

Result<void> decodeString(const Json& object, const char* key, const std::string& where, std::string& out) {
    auto it = object.find(key);
    // Missing and null both leave out untouched, so the field keeps its PortRule default.
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) return failf("field \"{}.{}\" must be a string", where, key);
    out = it->get<std::string>();
    return {};
}

Result<void> decodePort(const Json& object, const std::string& where, int64_t& out) {
    auto it = object.find("port");
    if (it == object.end() || it->is_null()) return {};
    // The unsigned case comes first because a value above INT64_MAX would not fit, so
    // 18446744073709551615 is refused as out of range. Negative values decode through the integer
    // branch, and a float such as 22.5 fails as not an integer. No port range check is made here.
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return failf("field \"{}.port\" is out of range", where);
        out = static_cast<int64_t>(it->get<uint64_t>());
        return {};
    }
    if (it->is_number_integer()) {
        out = it->get<int64_t>();
        return {};
    }
    return failf("field \"{}.port\" must be an integer", where);
}

Result<void> decodeAddresses(const Json& object, const std::string& where,
                             std::optional<std::vector<std::string>>& out) {
    auto it = object.find("allowed_ips");
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_array()) return failf("field \"{}.allowed_ips\" must be an array of strings", where);
    std::vector<std::string> list;
    for (const Json& item : *it) {
        // A null item becomes an empty string, so positions are kept. The apply step skips entries
        // that are empty after trimming.
        if (item.is_null()) {
            list.emplace_back();
        } else if (item.is_string()) {
            list.push_back(item.get<std::string>());
        } else {
            return failf("field \"{}.allowed_ips\" must be an array of strings", where);
        }
    }
    // out is set only after every item has passed, so a failed array leaves it untouched. An empty
    // array gives an empty list, not nullopt.
    out = std::move(list);
    return {};
}

Result<PortRule> decodeRule(const Json& item, size_t index) {
    PortRule rule;
    // A null ports entry decodes to a default-constructed rule rather than being skipped or
    // refused.
    if (item.is_null()) return rule;
    std::string where = fmt::format("ports[{}]", index);
    if (!item.is_object()) return failf("field \"{}\" must be an object", where);
    if (auto r = decodePort(item, where, rule.Port); !r) return std::unexpected(r.error());
    if (auto r = decodeString(item, "service", where, rule.Service); !r) return std::unexpected(r.error());
    if (auto r = decodeString(item, "description", where, rule.Description); !r) return std::unexpected(r.error());
    if (auto r = decodeString(item, "policy", where, rule.Policy); !r) return std::unexpected(r.error());
    if (auto r = decodeAddresses(item, where, rule.AllowedIPs); !r) return std::unexpected(r.error());
    return rule;
}

}  // namespace

FirewallConfig DefaultFirewallConfig() {
    auto rule = [](int64_t port, const char* service, const char* description) {
        // Every default port is allowed with an empty list rather than nullopt, so its JSON shows
        // [] instead of null.
        return PortRule{port, service, description, "allow", std::vector<std::string>{}};
    };
    return FirewallConfig{{
        rule(25, "Postfix", "SMTP"),
        rule(587, "Postfix", "SMTP Submission"),
        rule(465, "Postfix", "SMTPS"),
        rule(143, "Dovecot", "IMAP"),
        rule(993, "Dovecot", "IMAPS"),
        rule(110, "Dovecot", "POP3"),
        rule(995, "Dovecot", "POP3S"),
        // Fixed, whatever LISTEN_ADDR says: the label the administrator knows.
        rule(8080, "Admin Panel", "HTTP Admin"),
    }};
}

OrderedJson toJson(const FirewallConfig& config) {
    OrderedJson ports = OrderedJson::array();
    for (const PortRule& rule : config.Ports) {
        OrderedJson r;
        r["port"] = rule.Port;
        r["service"] = rule.Service;
        r["description"] = rule.Description;
        r["policy"] = rule.Policy;
        // nullopt is written as null and an empty list as [], and the decoder reads each back the
        // same way, so a round trip keeps the difference.
        r["allowed_ips"] = rule.AllowedIPs ? OrderedJson(*rule.AllowedIPs) : OrderedJson(nullptr);
        ports.push_back(std::move(r));
    }
    OrderedJson out;
    out["ports"] = std::move(ports);
    return out;
}

Result<FirewallConfig> firewallConfigFromJson(const Json& value) {
    FirewallConfig config;
    // A null document, or a missing or null ports field, gives an empty configuration, not the
    // defaults.
    if (value.is_null()) return config;
    if (!value.is_object()) return fail("firewall config must be a JSON object");
    auto ports = value.find("ports");
    if (ports == value.end() || ports->is_null()) return config;
    if (!ports->is_array()) return fail("field \"ports\" must be an array");
    for (size_t i = 0; i < ports->size(); ++i) {
        auto rule = decodeRule((*ports)[i], i);
        if (!rule) return std::unexpected(rule.error());
        config.Ports.push_back(std::move(*rule));
    }
    return config;
}

Result<FirewallConfig> parseFirewallConfig(std::string_view text) {
    Json value;
    try {
        value = Json::parse(text);
    } catch (const Json::parse_error& e) {
        // what() is "[json.exception.parse_error.N] parse error at ..."; the tag helps nobody.
        std::string_view message = e.what();
        // Everything up to and including the first "] " is dropped, so only the parser's
        // description remains.
        if (size_t close = message.find("] "); close != std::string_view::npos) message.remove_prefix(close + 2);
        return failf("invalid JSON: {}", message);
    }
    return firewallConfigFromJson(value);
}

std::string firewallConfigText(const FirewallConfig& config) { return jsonTextIndented(toJson(config)); }

Result<FirewallConfig> LoadFirewallConfig() {
    auto text = readWholeFile(kFirewallConfigPath);
    if (!text) {
        // Only a missing file falls back to the defaults. Any other read error, or text that fails
        // to parse, is returned as an error.
        if (text.error().code == "ENOENT") return DefaultFirewallConfig();
        return std::unexpected(text.error());
    }
    return parseFirewallConfig(*text);
}

Result<void> SaveFirewallConfig(const FirewallConfig& config) {
    // Replaced whole, never truncated in place: the start-up apply must not read half a file.
    return writeFileAtomic(kFirewallConfigPath, firewallConfigText(config),
                           {.mode = 0640, .keepExistingOwnerAndMode = true, .createParents = false});
}

}  // namespace twql::security
