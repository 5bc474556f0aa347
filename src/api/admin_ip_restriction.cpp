/*
 * Loads the admin IP allowlist on every request. A read error or an empty list logs a warning and
 * returns without aborting. Otherwise the connection's peer address must be admitted, or the
 * request ends with 403.
 */
#include "api/admin_ip_restriction.h"

#include "security/admin_allowlist.h"
#include "security/allowlist_warning.h"

namespace twql::api {

void AdminIPRestriction(http::Context& c) {
    auto entries = security::LoadAdminIPs();
    if (!entries) {
        security::warnAllowlistInactive("read error: " + entries.error().message);
        return;
    }
    if (entries->empty()) {
        security::warnAllowlistInactive(security::AdminIPStatus().Reason);
        return;
    }
    // Forwarding headers are client-controlled: only the connection's peer counts.
    if (security::allowlistAdmits(*entries, c.req.remoteAddr)) return;
    c.abortWithError(403, "access denied: your IP is not in the admin allowlist");
}

}  // namespace twql::api
