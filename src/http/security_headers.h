// Global middleware that sets the five security headers before anything else runs, so
// every answer that passes the chain carries them (401, 403, 404 and 500 included).
#pragma once

#include "http/router.h"

namespace twql::http {

void securityHeaders(Context& c);
void applySecurityHeaders(Response& res);

}  // namespace twql::http
