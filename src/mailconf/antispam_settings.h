// The anti-spam settings as the reconciler uses them (DNS blocklists, greylisting, the
// whitelist), read over a short-lived connection of their own at the start of each run.
// Reading them never fails a reconcile: problems are logged and give empty settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mailconf/db_creds.h"

namespace twql::mailconf {

struct AntiSpamSettings {
    bool DNSBLEnabled = false;
    std::string DNSBLZonesRaw;  // free text as the administrator typed it
    bool GreylistEnabled = false;
    int GreylistDelaySeconds = 0;
    int GreylistMaxAgeDays = 0;
    std::vector<std::string> WhitelistClients;     // "ip" and "domain" entries
    std::vector<std::string> WhitelistRecipients;  // "email" entries

    // The zones of DNSBLZonesRaw (splitDNSBLZones) that pass the host-name check, in order;
    // a value stored before zones were checked cannot add words to main.cf.
    std::vector<std::string> DNSBLZoneList() const;
};

// Zones as the administrator lists them: split at blanks, TABs, commas and newlines, empty
// pieces dropped, in order.
std::vector<std::string> splitDNSBLZones(std::string_view raw);

// Every zone must pass the host-name check, since each becomes a word of a Postfix
// restriction list (which Postfix also splits at CR). Error: "dnsbl_zones: ZONE: REASON",
// the zone quoted and escaped.
Result<void> checkDNSBLZones(std::string_view raw);

// Reads global_config and spam_whitelist within 5 seconds over a connection of its own
// (host, port, user, password and database of `creds`), closed afterwards. A failed
// connect or settings read gives the zero settings; a failed whitelist read, the settings
// without whitelists. Each problem is one dated line on standard error ("anti-spam
// settings: ..."), as are CIDR entries, which Postgrey cannot take and are skipped.
AntiSpamSettings loadAntiSpamSettings(const DbCreds& creds);

}  // namespace twql::mailconf
