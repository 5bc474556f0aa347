#include "http/security_headers.h"

namespace twql::http {

void applySecurityHeaders(Response& res) {
    res.setHeader("Content-Security-Policy",
                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
                  "form-action 'self'");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    res.setHeader("Permissions-Policy", "camera=(), microphone=(), geolocation=(), interest-cohort=()");
}

void securityHeaders(Context& c) { applySecurityHeaders(c.res); }

}  // namespace twql::http
