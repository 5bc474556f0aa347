/*
 * Stores TLS certificate records in tls_certs through the shared pool. Each method gets a pool
 * with requirePool, runs one statement under the caller's deadline and passes any pool or query
 * error back unchanged. Upsert and upsertUnlessOtherIssuer share one INSERT … ON CONFLICT
 * (hostname) statement and one parameter order; the second adds a WHERE to the conflict update, so
 * an existing row changes only when its issuer equals the incoming one. List turns rows into
 * records with readCert, and one timestamp that cannot be converted fails the whole list.
 */
#include "store/cert_store.h"

#include "store/require_pool.h"
#include "store/row_reading.h"

namespace twql::store {

namespace {

// The statement must end with its DO UPDATE SET clause: upsertUnlessOtherIssuer appends a WHERE
// that has to attach to that clause. $5 is cast from text, so the expiry travels as a string.
constexpr std::string_view kUpsert =
    "INSERT INTO tls_certs (hostname, cert_path, key_path, issuer, expires_at) VALUES ($1, $2, $3, $4, $5::timestamp) "
    "ON CONFLICT (hostname) DO UPDATE SET cert_path = EXCLUDED.cert_path, key_path = EXCLUDED.key_path, "
    "issuer = EXCLUDED.issuer, expires_at = EXCLUDED.expires_at, created_at = CURRENT_TIMESTAMP";

Params upsertParams(const TLSCert& c) {
    Params p;
    p.text(c.Hostname).text(c.CertPath).text(c.KeyPath).text(c.Issuer);
    // TIMESTAMP columns hold UTC without a zone; the zone of the text is ignored on input.
    p.nullable(c.ExpiresAt);
    return p;
}

// Column positions 0 to 6 follow the SELECT in List. A NULL expires_at leaves ExpiresAt empty, and
// toJson then leaves out its key, while created_at is read unconditionally.
Result<TLSCert> readCert(const QueryResult& r, int row) {
    TLSCert c;
    c.ID = r.int64(row, 0);
    c.Hostname = r.text(row, 1);
    c.CertPath = r.text(row, 2);
    c.KeyPath = r.text(row, 3);
    c.Issuer = r.text(row, 4);
    if (!r.isNull(row, 5)) {
        auto expires = readTimestamp(r, row, 5);
        if (!expires) return std::unexpected(expires.error());
        c.ExpiresAt = std::move(*expires);
    }
    auto created = readTimestamp(r, row, 6);
    if (!created) return std::unexpected(created.error());
    c.CreatedAt = std::move(*created);
    return c;
}

}  // namespace

OrderedJson toJson(const TLSCert& c) {
    OrderedJson j;
    j["id"] = c.ID;
    j["hostname"] = c.Hostname;
    j["cert_path"] = c.CertPath;
    j["key_path"] = c.KeyPath;
    j["issuer"] = c.Issuer;
    if (c.ExpiresAt) j["expires_at"] = *c.ExpiresAt;
    j["created_at"] = c.CreatedAt;
    return j;
}

Result<std::vector<TLSCert>> CertStore::List(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec(
        "SELECT id, hostname, cert_path, key_path, issuer, expires_at, created_at FROM tls_certs "
        "ORDER BY created_at DESC",
        {}, deadline);
    if (!r) return std::unexpected(r.error());
    return readRows(*r, readCert);
}

Result<void> CertStore::Upsert(Deadline deadline, const TLSCert& cert) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec(kUpsert, upsertParams(cert), deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<bool> CertStore::upsertUnlessOtherIssuer(Deadline deadline, const TLSCert& cert) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    // execCount gives the rows touched: 1 for a new host, or for a conflicting row whose issuer
    // matches; 0 when the WHERE holds back the update. So a "self" record over an existing
    // "uploaded" one returns false.
    auto n = (*pool)->execCount(std::string(kUpsert) + " WHERE tls_certs.issuer = EXCLUDED.issuer", upsertParams(cert),
                                deadline);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

Result<void> CertStore::setExpiry(Deadline deadline, int64_t id, const std::string& expiresAt) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params p;
    p.text(expiresAt).int64(id);
    // An id with no row updates nothing and still succeeds, because the result is not checked for
    // a count.
    auto r = (*pool)->exec("UPDATE tls_certs SET expires_at = $1::timestamp WHERE id = $2", p, deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> CertStore::Delete(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params p;
    p.int64(id);
    // The result is only checked for an error, so deleting an id that is already gone also returns
    // success.
    auto r = (*pool)->exec("DELETE FROM tls_certs WHERE id = $1", p, deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace twql::store
