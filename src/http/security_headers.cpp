#include "http/security_headers.h"

#include <string>

#include "http/embedded_files.h"

namespace twql::http {

namespace {

std::string withSources(std::string directive, std::span<const std::string_view> sources) {
    for (std::string_view source : sources)
        if (!source.empty()) directive += " " + std::string(source);
    return directive;
}

// The embedded pages carry their script and styles inline; the policy admits exactly those
// by their SHA-256, so no injected script or style element runs.
const std::string& contentSecurityPolicy() {
    static const std::string policy = "default-src 'self'; " + withSources("script-src 'self'", inlineScriptHashes()) +
                                      "; " + withSources("style-src 'self'", inlineStyleHashes()) +
                                      "; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
                                      "base-uri 'self'; form-action 'self'";
    return policy;
}

}  // namespace

void applySecurityHeaders(Response& res) {
    res.setHeader("Content-Security-Policy", contentSecurityPolicy());
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    res.setHeader("Permissions-Policy", "camera=(), microphone=(), geolocation=(), interest-cohort=()");
}

void securityHeaders(Context& c) { applySecurityHeaders(c.res); }

}  // namespace twql::http
