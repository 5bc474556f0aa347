/*
 * Implements the TLS endpoints over the certificate record store and the certbot and file helpers.
 * An upload is fully validated, written to disk, recorded and then applied by a reconcile run
 * inside the request, all under uploadMu_. Its answer compares the pair the reconcile reports with
 * the pair just written. Issue and renew run certbot, update records under a fresh deadline and
 * start a background reconcile. A tool failure answers 500 with the tool's trimmed output and the
 * error message.
 */
#include "api/cert_handler.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "api/path_id.h"
#include "api/request_deadline.h"
#include "core/name_checks.h"
#include "core/stderr_line.h"
#include "core/strings.h"
#include "core/time_format.h"
#include "http/json_body.h"
#include "ops/cert_pem.h"
#include "ops/cert_upload.h"
#include "ops/certbot.h"
#include "ops/tls_files.h"

namespace twql::api {

namespace {

void answerToolFailure(http::Context& c, const RunFailure& failure) {
    c.res.json(500, Json{{"error", std::string(trimSpace(failure.output))}, {"detail", failure.error.message}});
}

// Why an uploaded pair is not the one the services use, and what they use instead.
std::string notAppliedMessage(std::string_view uploadedFor, const mailconf::AppliedTLS& applied) {
    // The cases are checked in order: no host name, then a different host name compared without
    // ASCII case, then the same host with another pair. For example, an upload for
    // "mail.example.org" while the services present "MAIL.example.org" falls through to the last
    // message.
    std::string kept = applied.cert.found ? fmt::format("they keep {}", applied.cert.certPath)
                                          : std::string("they keep no certificate");
    if (applied.hostname.empty())
        return fmt::format("certificate uploaded, not applied: the mail services have no usable host name; {}", kept);
    if (!equalFoldAscii(applied.hostname, uploadedFor))
        return fmt::format("certificate uploaded, not applied: the mail services present the host name {}, not {}; {}",
                           applied.hostname, uploadedFor, kept);
    return fmt::format("certificate uploaded, not applied: the mail services use another pair for {}; {}",
                       applied.hostname, kept);
}

}  // namespace

void CertHandler::ListCerts(http::Context& c) const {
    auto certs = certs_.List(c.req.deadline);
    if (!certs) return c.res.error(500, certs.error().message);
    OrderedJson list = OrderedJson::array();
    for (const auto& cert : *certs) list.push_back(store::toJson(cert));
    OrderedJson out;
    out["certs"] = std::move(list);
    c.res.json(200, out);
}

void CertHandler::DeleteCert(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    if (auto done = certs_.Delete(c.req.deadline, *id); !done) return c.res.error(500, done.error().message);
    c.res.message(200, "certificate record removed");
}

void CertHandler::UploadCert(http::Context& c) {
    // The fields come from a form, not JSON. They are trimmed before the empty check, so a field
    // holding only blanks counts as missing.
    std::string hostname(trimSpace(c.req.formValue("hostname")));
    std::string certPem(trimSpace(c.req.formValue("cert_pem")));
    std::string keyPem(trimSpace(c.req.formValue("key_pem")));
    if (hostname.empty() || certPem.empty() || keyPem.empty())
        return c.res.error(400, "hostname, cert_pem and key_pem are required");
    if (auto valid = validate::Hostname(hostname); !valid) return c.res.error(400, valid.error().message);
    // Both parts are checked before anything is written: the key must belong to the certificate.
    auto expiry = ops::checkCertificateAndKey(certPem, keyPem);
    if (!expiry) return c.res.error(400, expiry.error().message);

    // The lock is taken only after validation, so an invalid upload never waits for it. It stays
    // held through the file write, the record and the reconcile.
    std::lock_guard lock(uploadMu_);
    auto paths = ops::writeUploadedPair(hostname, certPem, keyPem);
    // An error coded "rejected" answers 400; any other error code answers 500.
    if (!paths) return c.res.error(paths.error().code == "rejected" ? 400 : 500, paths.error().message);
    std::string expiresAt = formatRfc3339Nano(*expiry);
    store::TLSCert record;
    record.Hostname = hostname;
    record.CertPath = paths->certPath;
    record.KeyPath = paths->keyPath;
    record.Issuer = "uploaded";
    record.ExpiresAt = expiresAt;
    if (auto saved = certs_.Upsert(c.req.deadline, record); !saved)
        return c.res.error(500, "db upsert: " + saved.error().message);

    // "Applied" only when the reconcile configured this very pair; the lock is still held,
    // so no later upload has replaced its files meanwhile.
    auto applied = applyTLS_();
    stderrLine("reconcile after cert upload: " + (applied ? std::string("ok") : applied.error().message));
    if (!applied)
        return c.res.error(500, fmt::format("certificate uploaded, not applied: {}; the mail services keep their "
                                            "earlier configuration",
                                            applied.error().message));
    // Both paths must match. A reconcile that chose another pair for the same host still answers
    // 200, with applied false.
    if (applied->cert.certPath == paths->certPath && applied->cert.keyPath == paths->keyPath)
        return c.res.json(200, Json{{"message", "certificate uploaded and applied"},
                                    {"expires_at", expiresAt},
                                    {"applied", true}});
    c.res.json(200, Json{{"message", notAppliedMessage(hostname, *applied)}, {"expires_at", expiresAt}, {"applied", false}});
}

void CertHandler::IssueCertificate(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string domain, email;
    body->string("domain", domain, http::Need::Required);
    body->string("email", email, http::Need::Required);
    if (!body->ok()) return c.res.error(400, body->error());
    if (auto valid = validate::Hostname(domain); !valid) return c.res.error(400, "domain: " + valid.error().message);

    // A certbot failure returns before any record is written or any reconcile is started.
    if (auto issued = ops::IssueCertificate(domain, email); !issued) return answerToolFailure(c, issued.error());

    store::TLSCert record;
    record.Hostname = domain;
    record.CertPath = ops::letsEncryptCertPath(domain);
    record.KeyPath = ops::letsEncryptKeyPath(domain);
    record.Issuer = "letsencrypt";
    // When the expiry cannot be read, ExpiresAt keeps its built value and the record is still
    // saved.
    if (auto expiry = ops::CertExpiry(record.CertPath)) record.ExpiresAt = formatRfc3339Nano(*expiry);
    // The certificate exists now whatever happens to its record. Certbot may have used up
    // the request's time: the record gets a bound of its own.
    [[maybe_unused]] auto saved = certs_.Upsert(Deadline::after(kRequestTimeout), record);
    reconcileBackground_("cert issuance");
    c.res.message(200, "certificate issued");
}

void CertHandler::RenewCertificates(http::Context& c) const {
    if (auto renewed = ops::RenewCertificates(); !renewed) return answerToolFailure(c, renewed.error());
    // Renewed files carry new expiry times: the certbot records follow them, within a
    // bound of their own (certbot may have used up the request's time).
    Deadline deadline = Deadline::after(kRequestTimeout);
    // A failed read of the records is only logged; the renewal still answers 200 and starts the
    // reconcile.
    if (auto certs = certs_.List(deadline); !certs) {
        stderrLine("cert renew: cannot read certificate records: " + certs.error().message);
    } else {
        for (const auto& cert : *certs) {
            // Only certbot-issued records are refreshed; uploaded pairs keep their stored expiry.
            if (cert.Issuer != "letsencrypt") continue;
            auto expiry = ops::CertExpiry(cert.CertPath);
            // A failed expiry read is folded into the same Result, so one log line covers both
            // kinds of failure. The loop then moves on to the next record.
            auto refreshed = expiry ? certs_.setExpiry(deadline, cert.ID, formatRfc3339Nano(*expiry))
                                    : Result<void>(std::unexpected(expiry.error()));
            if (!refreshed)
                stderrLine(fmt::format("cert renew: expiry of {} not refreshed: {}", cert.Hostname,
                                      refreshed.error().message));
        }
    }
    reconcileBackground_("cert renew");
    c.res.message(200, "certificates renewed");
}

}  // namespace twql::api
