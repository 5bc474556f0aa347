// The reconciler's main.cf settings: virtual mail through the SQL lookups, delivery to
// Dovecot over LMTP, SASL through Dovecot, the recipient restrictions (policy server,
// DNS blocklists, Postgrey, policyd-spf), the content filter, the milters and TLS. All of
// them go to Postfix in one `postconf -e` run.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace twql::mailconf {

struct PostfixMainInputs {
    std::string mailBaseDir;
    bool certActive = false;
    std::string certPath;
    std::string keyPath;
    bool dkimSigning = false;
    bool policydSPF = false;
    bool spampd = false;
    bool clamsmtpd = false;
    bool postgrey = false;
    bool dnsblEnabled = false;
    std::vector<std::string> dnsblZones;
    bool greylistEnabled = false;
};

// "check_policy_service inet:127.0.0.1:10031 permit_mynetworks ..." with the blocklist,
// Postgrey and policyd-spf parts the inputs call for.
std::string recipientRestrictions(const PostfixMainInputs& in);

// postconf's arguments: "-e", then one "name = value" per setting, in their fixed order.
// opendmarc: whether the OpenDMARC milter joins OpenDKIM's.
std::vector<std::string> postfixMainArgs(const PostfixMainInputs& in, bool opendmarc);

// Runs postconf with those arguments (opendmarc looked up on PATH now), output captured,
// within two minutes. Errors read "postconf: OUTPUT: ERROR". main.cf is recorded in the
// run's write journal first. In a dry run postconf edits the scratch copy ("-c DIR" before
// "-e") and the settings that change are recorded. The caller holds postfixFilesLock().
Result<void> applyPostfixMainCF(const PostfixMainInputs& in);

}  // namespace twql::mailconf
