// Reading PEM certificate material: the not-after time of a certificate, and the check of
// an uploaded certificate and key (the key must parse and belong to the certificate).
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/time_format.h"

namespace twql::ops {

// The not-after time of the first PEM block of text, whatever its type, parsed as an
// X.509 certificate. No block: error code "no_pem"; otherwise the parser's message.
Result<SystemTime> certificateNotAfter(std::string_view pem);

// certificateNotAfter of a file (a logical path); "no PEM block in <path>" when it holds none.
Result<SystemTime> certFileExpiry(std::string_view logicalPath);

// Checks an uploaded pair and returns the certificate's not-after time. Errors name the
// field: "cert_pem: no PEM block found", "cert_pem: <parser>", "key_pem: no PEM block
// found", "key_pem: <parser>", "key_pem: private key does not match the certificate".
Result<SystemTime> checkCertificateAndKey(std::string_view certPem, std::string_view keyPem);

}  // namespace twql::ops
