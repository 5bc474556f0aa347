/*
 * Builds the process's single route table: per-route body limits and body kinds, three global
 * middlewares, the public health, setup and auth routes, the pages and the /ui tree, a
 * credentialed /metrics, and the /api/v1 group behind authentication and the audit trail. Each
 * handler object is built once here, held by shared_ptr and captured by the route lambdas, which
 * keeps it alive along with its routes. Handlers that touch the database all get the same PoolRef,
 * either directly or through store values built on it. The sign-in throttle, the audit store and
 * the background reconcile starter are each built once and shared by several handlers.
 */
#include "api/router.h"

#include <thread>

#include "api/about_handler.h"
#include "api/admin_ip_restriction.h"
#include "api/alias_handler.h"
#include "api/antispam_handler.h"
#include "api/backup_handler.h"
#include "api/audit_handler.h"
#include "api/cert_handler.h"
#include "api/auth_handler.h"
#include "api/config_handler.h"
#include "api/dns_check_handler.h"
#include "api/domain_handler.h"
#include "api/health_handler.h"
#include "api/mailbox_handler.h"
#include "api/metrics_handler.h"
#include "api/openapi.h"
#include "api/request_deadline.h"
#include "api/security_handler.h"
#include "api/totp_handler.h"
#include "api/service_handler.h"
#include "api/webmail_handler.h"
#include "api/setup_handler.h"
#include "ops/tls_files.h"
#include "store/audit_store.h"
#include "db/pool_ref.h"
#include "http/security_headers.h"
#include "http/static_files.h"
#include "mailconf/reconcile.h"

namespace twql::api {

std::unique_ptr<http::Router> NewRouter(std::shared_ptr<db::PoolRef> pool, const Config& config, Logger& logger,
                                        const std::string& version, const std::string& build,
                                        std::shared_ptr<auth::SetupCode> setupCode) {
    (void)logger;
    // Body limits and body kinds are set on the router by full path, so routes inside the /api/v1
    // group are named here with their /api/v1 prefix.
    auto router = std::make_unique<http::Router>();

    // Bodies are limited to 1 MiB except where they are large by nature: a restore of
    // 100k mailboxes is tens of MB, a pasted certificate chain with its key a few hundred
    // KB once form-encoded. The router reads a body only after the allowlist and
    // authentication passed the request.
    router->setBodyLimit("POST", "/api/v1/backup/restore", 64u << 20);
    // 4u << 20 is 4 MiB, that is 4 × 1,048,576 bytes; the restore limit above, 64u << 20, is 64
    // MiB.
    router->setBodyLimit("POST", "/api/v1/tls/upload", 4u << 20);
    // Every other body-taking route binds JSON; the upload takes form fields (it needs a
    // bearer token or the API key, which a page on another site cannot send).
    router->setBodyKind("POST", "/api/v1/tls/upload", http::BodyKind::Form);

    // Global middleware, in order: the request's deadline, security headers, then the
    // administrator allowlist.
    router->use(requestDeadline(kRequestTimeout));
    // Registered after the deadline and before the allowlist, so it runs second for each request.
    router->use(http::securityHeaders);
    router->use(AdminIPRestriction);

    // Public routes.
    auto health = std::make_shared<HealthHandler>(pool, config.MailBaseDir, version, build);
    // Health is registered directly on the router, outside any authenticated group; it still
    // passes the global middlewares above.
    router->handle("GET", "/health", [health](http::Context& c) { health->Health(c); });

    // The wizard gets its collaborators as callables, so it reaches reconcile, certificate
    // generation and expiry reading only through these lambdas.
    setup::WizardDeps setupDeps;
    setupDeps.pool = pool;
    setupDeps.certs = std::make_shared<store::CertStore>(pool);
    setupDeps.listenAddr = config.ListenAddr;
    // The wizard supplies the log sink; each line of the reconcile goes to the function it passes
    // in.
    setupDeps.reconcile = [](std::function<void(std::string_view)> log) { return mailconf::Reconcile(log); };
    setupDeps.generateSelfSigned = [](const std::string& host, const std::string& dir) {
        return ops::GenerateSelfSigned(host, dir);
    };
    setupDeps.certExpiry = [](const std::string& path) { return ops::CertExpiry(path); };
    // A wrong setup code counts against the caller's address like a failed sign-in.
    auto signInThrottle = std::make_shared<auth::LoginThrottle>();
    // The setup code is moved into the handler, so setupCode is empty after this line. The same
    // throttle object goes to AuthHandler and TotpHandler below.
    auto setupHandler =
        std::make_shared<SetupHandler>(std::move(setupDeps), config.APIKey, std::move(setupCode), signInThrottle);
    // Setup routes sit on the router itself, so no API key or bearer token is asked for; only the
    // global middlewares apply.
    router->handle("GET", "/setup/status", [setupHandler](http::Context& c) { setupHandler->Status(c); });
    router->handle("GET", "/setup/config", [setupHandler](http::Context& c) { setupHandler->Config(c); });
    router->handle("POST", "/setup/run", [setupHandler](http::Context& c) { setupHandler->RunInstaller(c); });
    router->handle("GET", "/setup/logs", [setupHandler](http::Context& c) { setupHandler->Logs(c); });
    router->handle("GET", "/setup/api-key", [setupHandler](http::Context& c) { setupHandler->APIKey(c); });
    router->handle("POST", "/setup/create-admin", [setupHandler](http::Context& c) { setupHandler->CreateAdmin(c); });

    auto auditStore = std::make_shared<store::AuditStore>(pool);
    // This audit store is the shared one that the /api/v1 audit middleware and TotpHandler also
    // use.
    auto authHandler = std::make_shared<AuthHandler>(signInThrottle, auditStore);
    router->handle("POST", "/auth/login", [authHandler](http::Context& c) { authHandler->Login(c); });
    router->handle("GET", "/auth/verify", [authHandler](http::Context& c) { authHandler->Verify(c); });
    router->handle("POST", "/auth/logout", [authHandler](http::Context& c) { authHandler->Logout(c); });
    // Logout binds no body, so a request is not refused for what it sends.
    router->setBodyKind("POST", "/auth/logout", http::BodyKind::None);

    // Pages and the static tree.
    router->handle("GET", "/", [](http::Context& c) { http::serveFile(c, "index.html"); });
    router->handle("GET", "/login", [](http::Context& c) { http::serveFile(c, "login.html"); });
    router->handle("GET", "/dashboard", [](http::Context& c) { http::serveFile(c, "dashboard.html"); });
    router->handle("GET", "/domain", [](http::Context& c) { http::serveFile(c, "domain.html"); });
    router->handle("GET", "/mailbox", [](http::Context& c) { http::serveFile(c, "mailbox.html"); });
    // The *filepath wildcard takes the rest of the path under /ui; HEAD is routed separately so it
    // reaches the same static tree handler.
    router->handle("GET", "/ui/*filepath", http::serveStaticTree);
    router->handle("HEAD", "/ui/*filepath", http::serveStaticTree);

    // The scrape: outside /api/v1 where scrapers look for it, behind the same credentials.
    // Only GETs, so nothing an audit trail would record.
    auto metricsHandler = std::make_shared<MetricsHandler>(*router);
    // The empty-prefix group adds authentication to /metrics alone, without the audit middleware
    // that /api/v1 adds.
    router->group("").use(authMiddleware(config.APIKey)).GET("/metrics", [metricsHandler](http::Context& c) {
        metricsHandler->Metrics(c);
    });

    // The authenticated API: authentication, then the audit trail, then the handler.
    http::RouteGroup& v1 = router->group("/api/v1");
    v1.use(authMiddleware(config.APIKey));
    v1.use(auditMiddleware(auditStore));

    // The OpenAPI document sits inside /api/v1, so reading it needs credentials and passes the
    // audit middleware.
    v1.GET("/openapi.json", serveOpenApiDocument);

    // The audit log reader gets an AuditStore value of its own on the same pool, separate from the
    // shared auditStore that the middleware writes through.
    auto audit = std::make_shared<AuditHandler>(store::AuditStore(pool));
    v1.GET("/audit/logs", [audit](http::Context& c) { audit->List(c); });

    auto domains = std::make_shared<DomainHandler>(store::DomainStore(pool));
    v1.POST("/domains", [domains](http::Context& c) { domains->Create(c); });
    v1.GET("/domains", [domains](http::Context& c) { domains->List(c); });
    // Delete and Update share one path and differ only by method; the router picks the handler by
    // method and path together.
    v1.DELETE("/domains/:id", [domains](http::Context& c) { domains->Delete(c); });
    v1.PATCH("/domains/:id", [domains](http::Context& c) { domains->Update(c); });
    auto dnsCheck = std::make_shared<DnsCheckHandler>(store::DomainStore(pool));
    // The DNS check has its own handler with its own DomainStore on the same pool.
    v1.GET("/domains/:id/dns-check", [dnsCheck](http::Context& c) { dnsCheck->Check(c); });

    // The mailbox handler is given both a mailbox store and a domain store, both on the same pool.
    auto mailboxes = std::make_shared<MailboxHandler>(store::MailboxStore(pool), store::DomainStore(pool));
    v1.POST("/mailboxes", [mailboxes](http::Context& c) { mailboxes->Create(c); });
    v1.GET("/mailboxes", [mailboxes](http::Context& c) { mailboxes->List(c); });
    v1.DELETE("/mailboxes/:id", [mailboxes](http::Context& c) { mailboxes->Delete(c); });
    v1.PATCH("/mailboxes/:id", [mailboxes](http::Context& c) { mailboxes->Update(c); });
    // The password reset is a PATCH on its own subpath, a separate route from the general PATCH
    // /mailboxes/:id above.
    v1.PATCH("/mailboxes/:id/password", [mailboxes](http::Context& c) { mailboxes->ResetPassword(c); });

    auto aliases = std::make_shared<AliasHandler>(store::AliasStore(pool), store::DomainStore(pool));
    v1.POST("/aliases", [aliases](http::Context& c) { aliases->Create(c); });
    v1.GET("/aliases", [aliases](http::Context& c) { aliases->List(c); });
    v1.DELETE("/aliases/:id", [aliases](http::Context& c) { aliases->Delete(c); });

    // One ConfigHandler serves the global and default settings and also the per-domain and
    // per-mailbox overrides and effective values, even though those paths sit under /domains/:id
    // and /mailboxes/:id.
    auto settings = std::make_shared<ConfigHandler>(store::ConfigStore(pool));
    v1.GET("/config/global", [settings](http::Context& c) { settings->GetGlobal(c); });
    v1.PUT("/config/global", [settings](http::Context& c) { settings->UpdateGlobal(c); });
    v1.GET("/config/domain-defaults", [settings](http::Context& c) { settings->GetDomainDefaults(c); });
    v1.PUT("/config/domain-defaults", [settings](http::Context& c) { settings->UpdateDomainDefaults(c); });
    v1.GET("/config/mailbox-defaults", [settings](http::Context& c) { settings->GetMailboxDefaults(c); });
    v1.PUT("/config/mailbox-defaults", [settings](http::Context& c) { settings->UpdateMailboxDefaults(c); });
    v1.GET("/domains/:id/overrides", [settings](http::Context& c) { settings->GetDomainOverrides(c); });
    v1.PUT("/domains/:id/overrides", [settings](http::Context& c) { settings->UpdateDomainOverrides(c); });
    v1.GET("/domains/:id/effective", [settings](http::Context& c) { settings->GetEffectiveDomain(c); });
    v1.GET("/mailboxes/:id/overrides", [settings](http::Context& c) { settings->GetMailboxOverrides(c); });
    v1.PUT("/mailboxes/:id/overrides", [settings](http::Context& c) { settings->UpdateMailboxOverrides(c); });
    v1.GET("/mailboxes/:id/effective", [settings](http::Context& c) { settings->GetEffectiveMailbox(c); });

    // SecurityHandler is built with no arguments, and one instance serves every security route
    // below.
    auto security = std::make_shared<SecurityHandler>();
    v1.POST("/security/admin/password", [security](http::Context& c) { security->ChangeAdminPassword(c); });
    // The TOTP handler shares the sign-in throttle with setup and login, and writes through the
    // shared audit store.
    auto totp = std::make_shared<TotpHandler>(signInThrottle, auditStore);
    v1.GET("/security/admin/totp", [totp](http::Context& c) { totp->Status(c); });
    v1.POST("/security/admin/totp", [totp](http::Context& c) { totp->Begin(c); });
    // The TOTP begin step binds no body; the confirm step below keeps the default kind.
    router->setBodyKind("POST", "/api/v1/security/admin/totp", http::BodyKind::None);
    v1.POST("/security/admin/totp/confirm", [totp](http::Context& c) { totp->Confirm(c); });
    v1.DELETE("/security/admin/totp", [totp](http::Context& c) { totp->Disable(c); });
    // This DELETE is given a JSON body kind explicitly, so Disable can read fields from the
    // request body.
    router->setBodyKind("DELETE", "/api/v1/security/admin/totp", http::BodyKind::Json);
    v1.GET("/security/admin/ips", [security](http::Context& c) { security->GetAdminIPs(c); });
    v1.GET("/security/admin/ips/status", [security](http::Context& c) { security->AdminIPStatus(c); });
    v1.GET("/security/client", [security](http::Context& c) { security->ClientAddress(c); });
    v1.PUT("/security/admin/ips", [security](http::Context& c) { security->SetAdminIPs(c); });
    v1.GET("/security/firewall/config", [security](http::Context& c) { security->GetFirewallConfig(c); });
    v1.PUT("/security/firewall/config", [security](http::Context& c) { security->SetFirewallConfig(c); });
    v1.POST("/security/firewall/apply", [security](http::Context& c) { security->ApplyFirewall(c); });
    v1.GET("/security/firewall/status", [security](http::Context& c) { security->FirewallStatus(c); });

    // The service handler is also used for POST /system/reconcile further down.
    auto service = NewServiceHandler(pool);
    v1.GET("/dovecot/listen", [service](http::Context& c) { service->GetDovecotListen(c); });
    v1.POST("/dovecot/listen", [service](http::Context& c) { service->SetDovecotListen(c); });
    v1.GET("/postfix/listen", [service](http::Context& c) { service->GetPostfixListen(c); });
    v1.POST("/postfix/listen", [service](http::Context& c) { service->SetPostfixListen(c); });
    v1.GET("/policyd/status", [service](http::Context& c) { service->PolicydStatus(c); });
    v1.POST("/policyd/reset/:id", [service](http::Context& c) { service->PolicydResetMailbox(c); });
    v1.POST("/dkim/generate", [service](http::Context& c) { service->GenerateDKIM(c); });
    v1.GET("/dkim/list", [service](http::Context& c) { service->ListDKIM(c); });
    v1.GET("/dkim", [service](http::Context& c) { service->GetDKIM(c); });
    v1.GET("/system/ips", [service](http::Context& c) { service->GetSystemIPs(c); });
    v1.GET("/stats/mail", [service](http::Context& c) { service->MailStats(c); });
    v1.GET("/postfix/status", [service](http::Context& c) { service->PostfixStatus(c); });
    v1.GET("/postfix/queue", [service](http::Context& c) { service->PostfixListQueue(c); });
    v1.POST("/postfix/flush", [service](http::Context& c) { service->PostfixFlush(c); });
    v1.POST("/postfix/queue/delete", [service](http::Context& c) { service->PostfixDeleteQueue(c); });
    v1.POST("/postfix/start", [service](http::Context& c) { service->PostfixStart(c); });
    v1.POST("/postfix/stop", [service](http::Context& c) { service->PostfixStop(c); });
    v1.POST("/postfix/restart", [service](http::Context& c) { service->PostfixRestart(c); });
    v1.GET("/postfix/logs", [service](http::Context& c) { service->PostfixLogs(c); });
    v1.GET("/dovecot/status", [service](http::Context& c) { service->DovecotStatus(c); });
    v1.GET("/dovecot/sessions", [service](http::Context& c) { service->DovecotSessions(c); });
    v1.POST("/dovecot/kick", [service](http::Context& c) { service->DovecotKick(c); });
    v1.POST("/dovecot/start", [service](http::Context& c) { service->DovecotStart(c); });
    v1.POST("/dovecot/stop", [service](http::Context& c) { service->DovecotStop(c); });
    v1.POST("/dovecot/restart", [service](http::Context& c) { service->DovecotRestart(c); });
    v1.GET("/dovecot/logs", [service](http::Context& c) { service->DovecotLogs(c); });

    auto about = std::make_shared<AboutHandler>(version, build);
    v1.GET("/system/about", [about](http::Context& c) { about->About(c); });

    // A background reconcile runs on a thread of its own and answers nobody; requests that
    // arrive while one runs share the follow-up run.
    ReconcileStarter reconcileBackground = [](std::string reason) {
        // The reason is moved into the thread's lambda and the thread is detached, so the starter
        // returns at once as ReconcileStarter requires, and nothing waits for the run.
        std::thread([reason = std::move(reason)]() mutable { mailconf::ReconcileBackground(std::move(reason)); })
            .detach();
    };

    // BackupHandler, AntiSpamHandler and CertHandler each receive this same starter.
    auto backup = std::make_shared<BackupHandler>(pool, reconcileBackground);
    v1.GET("/backup", [backup](http::Context& c) { backup->Export(c); });
    // The 64 MiB body limit set earlier applies here; the 10-second global deadline stays in force
    // unless the handler sets a longer one.
    v1.POST("/backup/restore", [backup](http::Context& c) { backup->Import(c); });

    auto antispam = std::make_shared<AntiSpamHandler>(store::ConfigStore(pool), store::SpamWhitelistStore(pool),
                                                      reconcileBackground);
    v1.GET("/config/antispam", [antispam](http::Context& c) { antispam->GetConfig(c); });
    v1.PUT("/config/antispam", [antispam](http::Context& c) { antispam->UpdateConfig(c); });
    v1.GET("/antispam/whitelist", [antispam](http::Context& c) { antispam->ListWhitelist(c); });
    v1.POST("/antispam/whitelist", [antispam](http::Context& c) { antispam->CreateWhitelistEntry(c); });
    v1.DELETE("/antispam/whitelist/:id", [antispam](http::Context& c) { antispam->DeleteWhitelistEntry(c); });

    auto webmail = std::make_shared<WebmailHandler>();
    v1.GET("/webmail/status", [webmail](http::Context& c) { webmail->WebmailStatus(c); });
    v1.GET("/webmail/config", [webmail](http::Context& c) { webmail->GetWebmailConfig(c); });
    v1.PUT("/webmail/config", [webmail](http::Context& c) { webmail->UpdateWebmailConfig(c); });
    v1.POST("/webmail/start", [webmail](http::Context& c) { webmail->WebmailStart(c); });
    v1.POST("/webmail/stop", [webmail](http::Context& c) { webmail->WebmailStop(c); });
    v1.POST("/webmail/restart", [webmail](http::Context& c) { webmail->WebmailRestart(c); });
    v1.GET("/webmail/logs", [webmail](http::Context& c) { webmail->WebmailLogs(c); });
    v1.POST("/webmail/regen-session-key", [webmail](http::Context& c) { webmail->RegenSessionKey(c); });
    // Unlike the detached starter, this route runs the reconcile in the request and answers with
    // its output.
    v1.POST("/system/reconcile", [service](http::Context& c) { service->ReconcileConfig(c); });
    // The second callable runs reconcileForTLS in the caller's thread and passes a sink that drops
    // every log line.
    auto certs = std::make_shared<CertHandler>(store::CertStore(pool), reconcileBackground,
                                               [] { return mailconf::reconcileForTLS([](std::string_view) {}); });
    v1.GET("/tls/certs", [certs](http::Context& c) { certs->ListCerts(c); });
    v1.POST("/tls/issue", [certs](http::Context& c) { certs->IssueCertificate(c); });
    // The 4 MiB limit and the form body kind set at the top apply to this route.
    v1.POST("/tls/upload", [certs](http::Context& c) { certs->UploadCert(c); });
    v1.DELETE("/tls/certs/:id", [certs](http::Context& c) { certs->DeleteCert(c); });
    v1.POST("/tls/renew", [certs](http::Context& c) { certs->RenewCertificates(c); });

    // Returning moves only the pointer; the Router object stays where it is, so references to it
    // taken above, such as *router for the metrics handler, still point at it.
    return router;
}

}  // namespace twql::api
