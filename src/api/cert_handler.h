// CertHandler: the /api/v1/tls endpoints — list and delete certificate records, upload a
// pair, issue one through certbot, renew the certbot certificates. Issuance and renewal
// end with a background reconcile so the mail services pick up the material; an upload
// waits for its reconcile, so that its answer can say whether the pair is in use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/reconcile_starter.h"
#include "core/error.h"
#include "http/router.h"
#include "mailconf/reconcile.h"
#include "store/cert_store.h"

namespace twql::api {

// Starts a reconcile on a task of its own, with the reason it is logged under.
using ReconcileBackgroundFn = ReconcileStarter;
// Runs a reconcile now and answers the host name and pair the mail services were
// configured with (mailconf::reconcileForTLS in the server).
using ApplyTLSFn = std::function<Result<mailconf::AppliedTLS>()>;

class CertHandler {
public:
    CertHandler(store::CertStore certs, ReconcileBackgroundFn reconcileBackground, ApplyTLSFn applyTLS)
        : certs_(std::move(certs)),
          reconcileBackground_(std::move(reconcileBackground)),
          applyTLS_(std::move(applyTLS)) {}

    void ListCerts(http::Context& c) const;
    void DeleteCert(http::Context& c) const;
    void UploadCert(http::Context& c);
    void IssueCertificate(http::Context& c) const;
    void RenewCertificates(http::Context& c) const;

private:
    store::CertStore certs_;
    ReconcileBackgroundFn reconcileBackground_;
    ApplyTLSFn applyTLS_;
    std::mutex uploadMu_;  // the files and the record of one upload are never mixed with another's
};

}  // namespace twql::api
