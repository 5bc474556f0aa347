/*
 * Runs certbot through runTool with an explicit argument vector, capturing standard output and
 * error together. Callers get back only success or the RunFailure, not the output.
 */
#include "ops/certbot.h"

#include <fmt/format.h>

namespace twql::ops {

namespace {

std::expected<void, RunFailure> runCertbot(std::vector<std::string> argv) {
    RunOptions o;
    o.argv = std::move(argv);
    o.output = OutputMode::Combined;
    o.stdinData = std::string();
    auto r = runTool(o);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

// Paths under certbot's live directory; IssueCertificate passes --cert-name domain, so for an
// issued name these are its files.
std::string letsEncryptCertPath(std::string_view name) { return fmt::format("/etc/letsencrypt/live/{}/fullchain.pem", name); }
std::string letsEncryptKeyPath(std::string_view name) { return fmt::format("/etc/letsencrypt/live/{}/privkey.pem", name); }

std::expected<void, RunFailure> IssueCertificate(const std::string& domain, const std::string& email) {
    // --non-interactive and --agree-tos keep certbot from asking questions; --standalone has
    // certbot answer the challenge itself on port 80.
    return runCertbot({"certbot", "certonly", "--standalone", "--non-interactive", "--agree-tos", "--email", email,
                       "--cert-name", domain, "-d", domain});
}

std::expected<void, RunFailure> RenewCertificates() { return runCertbot({"certbot", "renew", "--quiet"}); }

}  // namespace twql::ops
