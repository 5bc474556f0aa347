// The files of an uploaded certificate: /etc/tarnwell-quayline/tls/uploaded/<hostname>/
// (directory 0700 when created) with cert.pem (0640) and key.pem (0600), each replaced whole
// with the text as given; existing files keep their modes and owners.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::ops {

inline constexpr std::string_view kUploadedCertsDir = "/etc/tarnwell-quayline/tls/uploaded";

struct UploadedPaths {
    std::string certPath;  // logical paths
    std::string keyPath;
};

// Errors: "hostname: rejected" (code "rejected") when the name would leave the uploaded
// directory, else "mkdir PATH: …", "write cert: …", "write key: …" with the cause. Callers
// check the name first; this is the last line of defence for the path.
Result<UploadedPaths> writeUploadedPair(std::string_view hostname, std::string_view certPem, std::string_view keyPem);

}  // namespace twql::ops
