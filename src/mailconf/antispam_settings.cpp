#include "mailconf/antispam_settings.h"

#include <chrono>

#include "core/config.h"
#include "core/name_checks.h"
#include "core/strings.h"
#include "core/deadline.h"
#include "db/connect.h"
#include "db/connection.h"
#include "core/log_text.h"

namespace twql::mailconf {

namespace {

constexpr std::chrono::seconds kLoadTimeLimit{5};

void logProblem(std::string_view what, const Error& error) {
    stderrLine(fmt::format("anti-spam settings: {}: {}", what, db::redactPassword(error.message)));
}

}  // namespace

std::vector<std::string> splitDNSBLZones(std::string_view raw) {
    std::vector<std::string> zones;
    std::string_view rest = raw;
    while (!rest.empty()) {
        size_t end = rest.find_first_of(" \t,\n");
        std::string_view zone = trimSpace(rest.substr(0, end));
        if (!zone.empty()) zones.emplace_back(zone);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return zones;
}

Result<void> checkDNSBLZones(std::string_view raw) {
    for (const std::string& zone : splitDNSBLZones(raw))
        if (auto valid = validate::Hostname(zone); !valid)
            return failf("dnsbl_zones: {}: {}", quotedForLog(zone), valid.error().message);
    return {};
}

std::vector<std::string> AntiSpamSettings::DNSBLZoneList() const {
    std::vector<std::string> zones;
    for (std::string& zone : splitDNSBLZones(DNSBLZonesRaw)) {
        if (validate::Hostname(zone)) zones.push_back(std::move(zone));
        else stderrLine(fmt::format("anti-spam settings: skipping DNSBL zone {} (not a host name)", quotedForLog(zone)));
    }
    return zones;
}

AntiSpamSettings loadAntiSpamSettings(const DbCreds& creds) {
    Deadline deadline = Deadline::after(kLoadTimeLimit);
    auto connection = db::Connection::open(postgresURL(creds), deadline);
    if (!connection) {
        logProblem("connect", connection.error());
        return {};
    }

    AntiSpamSettings settings;
    auto row = connection->queryRow(
        "SELECT dnsbl_enabled, dnsbl_zones, greylist_enabled, greylist_delay_seconds, greylist_max_age_days "
        "FROM global_config WHERE id = 1",
        {}, deadline);
    if (!row) {
        logProblem("read global_config", row.error());
        return {};
    }
    settings.DNSBLEnabled = row->boolean(0, 0);
    settings.DNSBLZonesRaw = row->text(0, 1);
    settings.GreylistEnabled = row->boolean(0, 2);
    settings.GreylistDelaySeconds = row->int32(0, 3);
    settings.GreylistMaxAgeDays = row->int32(0, 4);

    auto entries = connection->exec("SELECT entry_type, value FROM spam_whitelist", {}, deadline);
    if (!entries) {
        logProblem("read spam_whitelist", entries.error());
        return settings;
    }
    for (int i = 0; i < entries->rows(); ++i) {
        std::string type = entries->text(i, 0);
        std::string value = entries->text(i, 1);
        // Each value becomes one line of a Postgrey whitelist, where a line can be a pattern.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            stderrLine(fmt::format("anti-spam settings: skipping whitelist entry {} (line break or NUL byte)",
                                   quotedForLog(value)));
            continue;
        }
        if (type == "ip" || type == "domain")
            settings.WhitelistClients.push_back(std::move(value));
        else if (type == "email")
            settings.WhitelistRecipients.push_back(std::move(value));
        else if (type == "cidr")
            stderrLine(fmt::format("anti-spam settings: skipping CIDR whitelist entry {} (postgrey does not support CIDR)",
                                   quotedForLog(value)));
    }
    return settings;
}

}  // namespace twql::mailconf
