// The settings one reconcile run uses, read afresh from /etc/tarnwell-quayline/.env at the
// start of every run (so a value the setup wizard wrote after start-up is used without a
// restart) with the process environment behind it. Nothing is put into the process
// environment: the run keeps its own copy.
#pragma once

#include <string>
#include <string_view>

namespace twql::mailconf {

inline constexpr std::string_view kDefaultMailBaseDir = "/var/mail/vhosts";

struct ReconcileSettings {
    std::string databaseUrl;  // empty when set nowhere
    std::string mailBaseDir;  // the default when unset or empty
};

// A key's value in the file wins over the environment's (the last of repeated keys); a
// missing, unreadable or malformed file counts as empty.
ReconcileSettings loadReconcileSettings();

}  // namespace twql::mailconf
