// Records of known TLS certificates in the table `tls_certs`: one per host name, told
// apart by issuer ("self", "uploaded", "letsencrypt"). No validation here: the endpoints
// and the setup wizard check names before they call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

struct TLSCert {
    int64_t ID = 0;
    std::string Hostname;
    std::string CertPath;
    std::string KeyPath;
    std::string Issuer;
    // RFC 3339 in UTC ("...Z"); absent when the expiry was not available
    std::optional<std::string> ExpiresAt;
    std::string CreatedAt;                // RFC 3339
};

// {"id","hostname","cert_path","key_path","issuer","expires_at"?,"created_at"}
OrderedJson toJson(const TLSCert& c);

class CertStore {
public:
    explicit CertStore(std::shared_ptr<db::PoolRef> pool) : pool_(std::move(pool)) {}

    // Newest created_at first.
    Result<std::vector<TLSCert>> List(Deadline deadline) const;
    // Inserts, or replaces paths, issuer and expiry of the record of that host name (which
    // keeps its id and gets created_at = now).
    Result<void> Upsert(Deadline deadline, const TLSCert& cert) const;
    // Upsert that leaves a record of another issuer alone: the self-signed default never
    // replaces an uploaded or issued certificate. False when such a record was kept.
    Result<bool> upsertUnlessOtherIssuer(Deadline deadline, const TLSCert& cert) const;
    // Only expires_at; the record keeps its place in the list.
    Result<void> setExpiry(Deadline deadline, int64_t id, const std::string& expiresAt) const;
    // A missing id is not an error.
    Result<void> Delete(Deadline deadline, int64_t id) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
};

}  // namespace twql::store
