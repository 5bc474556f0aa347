// CertHandler: the /api/v1/tls endpoints — list and delete certificate records, upload a
// pair, issue one through certbot, renew the certbot certificates. Upload, issuance and
// renewal end with a background reconcile so the mail services pick up the material.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/reconcile_starter.h"
#include "http/router.h"
#include "store/cert_store.h"

namespace twql::api {

// Starts a reconcile on a task of its own, with the reason it is logged under.
using ReconcileBackgroundFn = ReconcileStarter;

class CertHandler {
public:
    CertHandler(store::CertStore certs, ReconcileBackgroundFn reconcileBackground)
        : certs_(std::move(certs)), reconcileBackground_(std::move(reconcileBackground)) {}

    void ListCerts(http::Context& c) const;
    void DeleteCert(http::Context& c) const;
    void UploadCert(http::Context& c);
    void IssueCertificate(http::Context& c) const;
    void RenewCertificates(http::Context& c) const;

private:
    store::CertStore certs_;
    ReconcileBackgroundFn reconcileBackground_;
    std::mutex uploadMu_;  // the files and the record of one upload are never mixed with another's
};

}  // namespace twql::api
