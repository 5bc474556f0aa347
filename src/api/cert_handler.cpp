#include "api/cert_handler.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "api/path_id.h"
#include "core/name_checks.h"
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

void logStderr(const std::string& text) {
    std::string line = fmt::format("{} {}\n", formatStderrTime(std::chrono::system_clock::now()), text);
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void CertHandler::ListCerts(http::Context& c) const {
    auto certs = certs_.List(Deadline::none());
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
    if (auto done = certs_.Delete(Deadline::none(), *id); !done) return c.res.error(500, done.error().message);
    c.res.message(200, "certificate record removed");
}

void CertHandler::UploadCert(http::Context& c) {
    std::string hostname(trimSpace(c.req.formValue("hostname")));
    std::string certPem(trimSpace(c.req.formValue("cert_pem")));
    std::string keyPem(trimSpace(c.req.formValue("key_pem")));
    if (hostname.empty() || certPem.empty() || keyPem.empty())
        return c.res.error(400, "hostname, cert_pem and key_pem are required");
    if (auto valid = validate::Hostname(hostname); !valid) return c.res.error(400, valid.error().message);
    // Both parts are checked before anything is written: the key must belong to the certificate.
    auto expiry = ops::checkCertificateAndKey(certPem, keyPem);
    if (!expiry) return c.res.error(400, expiry.error().message);

    std::lock_guard lock(uploadMu_);
    auto paths = ops::writeUploadedPair(hostname, certPem, keyPem);
    if (!paths) return c.res.error(paths.error().code == "rejected" ? 400 : 500, paths.error().message);
    std::string expiresAt = formatRfc3339Nano(*expiry);
    store::TLSCert record;
    record.Hostname = hostname;
    record.CertPath = paths->certPath;
    record.KeyPath = paths->keyPath;
    record.Issuer = "uploaded";
    record.ExpiresAt = expiresAt;
    if (auto saved = certs_.Upsert(Deadline::none(), record); !saved)
        return c.res.error(500, "db upsert: " + saved.error().message);
    reconcileBackground_("cert upload");
    c.res.json(200, Json{{"message", "certificate uploaded and applied"}, {"expires_at", expiresAt}});
}

void CertHandler::IssueCertificate(http::Context& c) const {
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string domain, email;
    body->string("domain", domain, http::Need::Required);
    body->string("email", email, http::Need::Required);
    if (!body->ok()) return c.res.error(400, body->error());
    if (auto valid = validate::Hostname(domain); !valid) return c.res.error(400, "domain: " + valid.error().message);

    if (auto issued = ops::IssueCertificate(domain, email); !issued) return answerToolFailure(c, issued.error());

    store::TLSCert record;
    record.Hostname = domain;
    record.CertPath = ops::letsEncryptCertPath(domain);
    record.KeyPath = ops::letsEncryptKeyPath(domain);
    record.Issuer = "letsencrypt";
    if (auto expiry = ops::CertExpiry(record.CertPath)) record.ExpiresAt = formatRfc3339Nano(*expiry);
    // The certificate exists now whatever happens to its record.
    [[maybe_unused]] auto saved = certs_.Upsert(Deadline::none(), record);
    reconcileBackground_("cert issuance");
    c.res.message(200, "certificate issued");
}

void CertHandler::RenewCertificates(http::Context& c) const {
    if (auto renewed = ops::RenewCertificates(); !renewed) return answerToolFailure(c, renewed.error());
    // Renewed files carry new expiry times: the certbot records follow them.
    if (auto certs = certs_.List(Deadline::none()); !certs) {
        logStderr("cert renew: cannot read certificate records: " + certs.error().message);
    } else {
        for (const auto& cert : *certs) {
            if (cert.Issuer != "letsencrypt") continue;
            auto expiry = ops::CertExpiry(cert.CertPath);
            auto refreshed = expiry ? certs_.SetExpiry(Deadline::none(), cert.ID, formatRfc3339Nano(*expiry))
                                    : Result<void>(std::unexpected(expiry.error()));
            if (!refreshed)
                logStderr(fmt::format("cert renew: expiry of {} not refreshed: {}", cert.Hostname,
                                      refreshed.error().message));
        }
    }
    reconcileBackground_("cert renew");
    c.res.message(200, "certificates renewed");
}

}  // namespace twql::api
