// The certificate and key that Postfix and Dovecot use for TLS, on disk: the default
// self-signed pair made by the setup wizard and the installer, a certificate file's
// expiry, and which pair the reconciler configures. No database, no HTTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::ops {

inline constexpr std::string_view kDefaultTLSDir = "/etc/tarnwell-quayline/tls";

// Writes DIR/cert.pem (0640 when new) and DIR/key.pem (0600 when new): a fresh RSA 2048
// key (PKCS #1 "RSA PRIVATE KEY" block) and a self-signed certificate for `hostname`
// (CN and O "Tarnwell Quayline", one DNS name, valid from an hour ago for one calendar
// year, server authentication, not a CA). DIR is created with mode 0700 when missing.
// An existing file keeps its mode and owner. `dir` is a logical path.
Result<void> GenerateSelfSigned(std::string_view hostname, std::string_view dir);

// Not-after time of the certificate in the first PEM block of the file (logical path).
// Errors: "open PATH: reason", "no PEM block in PATH", or the parser's text.
Result<std::chrono::system_clock::time_point> CertExpiry(std::string_view path);

struct ActiveCertChoice {
    std::string certPath;  // logical paths; empty when not found
    std::string keyPath;
    bool found = false;
};

// What the certificate record of the host name says: the issuer of the latest upload or
// issuance for it ("uploaded", "letsencrypt", "self"; empty without a record) and the
// name as it was recorded (its files live under that spelling).
struct CertRecordHint {
    std::string issuer;
    std::string hostname;
};

// The pair the reconciler configures for the host name the services present, first match
// wins, each only when both of its files exist: the pair of the record's issuer (so the
// latest upload or issuance for the name is the one used), Let's Encrypt's, the uploaded
// one, the default pair; else none. Never fails.
ActiveCertChoice ActiveCert(std::string_view hostname, const CertRecordHint& record = {});

}  // namespace twql::ops
