// The check of an uploaded certificate and key: both must parse and the key must belong to
// the certificate. A certificate file's expiry is ops::CertExpiry (ops/tls_files.h).
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/time_format.h"

namespace twql::ops {

// Checks an uploaded pair and returns the certificate's not-after time. Errors name the
// field: "cert_pem: no PEM block found", "cert_pem: <parser>", "key_pem: no PEM block
// found", "key_pem: <parser>", "key_pem: private key does not match the certificate".
Result<SystemTime> checkCertificateAndKey(std::string_view certPem, std::string_view keyPem);

}  // namespace twql::ops
