// certbot, run as an argument vector with its standard output and error captured together:
// issuance of one certificate in standalone mode (TCP port 80 must be free) and renewal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/process.h"

namespace twql::ops {

// Where certbot keeps the pair it issued for a name.
std::string letsEncryptCertPath(std::string_view name);  // .../live/<name>/fullchain.pem
std::string letsEncryptKeyPath(std::string_view name);   // .../live/<name>/privkey.pem

// certonly --standalone for domain (already checked by the caller) and email.
std::expected<void, RunFailure> IssueCertificate(const std::string& domain, const std::string& email);
// renew --quiet
std::expected<void, RunFailure> RenewCertificates();

}  // namespace twql::ops
