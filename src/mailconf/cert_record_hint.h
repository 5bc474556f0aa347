// The certificate record of the host name the mail services present, read at the start
// of each reconcile over a short-lived connection of its own: its issuer tells which pair
// the administrator put in place last (an upload or an issuance for that name).
#pragma once

#include <string_view>

#include "mailconf/db_creds.h"
#include "ops/tls_files.h"

namespace twql::mailconf {

// The newest record whose host name equals `hostname` ignoring case, within 5 seconds.
// Never fails a run: no database, no record or a failed read give an empty hint (the
// choice then falls back to the fixed order), the read's failure as one standard error line.
ops::CertRecordHint loadCertRecordHint(const DbCreds& creds, std::string_view hostname);

}  // namespace twql::mailconf
