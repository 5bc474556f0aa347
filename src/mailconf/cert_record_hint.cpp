#include "mailconf/cert_record_hint.h"

#include <chrono>

#include "core/config.h"
#include "core/deadline.h"
#include "db/connect.h"
#include "db/connection.h"

namespace twql::mailconf {

namespace {

constexpr std::chrono::seconds kLoadTimeLimit{5};

}  // namespace

ops::CertRecordHint loadCertRecordHint(const DbCreds& creds, std::string_view hostname) {
    if (hostname.empty()) return {};
    Deadline deadline = Deadline::after(kLoadTimeLimit);
    // A database that cannot be reached is already reported by the anti-spam settings.
    auto connection = db::Connection::open(postgresURL(creds), deadline);
    if (!connection) return {};
    auto rows = connection->exec(
        "SELECT issuer, hostname FROM tls_certs WHERE lower(hostname) = lower($1) ORDER BY created_at DESC LIMIT 1",
        db::Params().text(hostname), deadline);
    if (!rows) {
        stderrLine(fmt::format("certificate record of {}: {}", hostname, db::redactPassword(rows.error().message)));
        return {};
    }
    if (rows->rows() == 0) return {};
    return {rows->text(0, 0), rows->text(0, 1)};
}

}  // namespace twql::mailconf
