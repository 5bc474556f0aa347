// The global middleware that admits a request only from an address on the administrator
// allowlist (security/admin_allowlist.h), checked against the TCP peer address alone.
// An absent, empty or unreadable list admits everyone and logs the throttled warning.
#pragma once

#include "http/router.h"

namespace twql::api {

// Refused requests end with 403 and the chain stops.
void AdminIPRestriction(http::Context& c);

}  // namespace twql::api
