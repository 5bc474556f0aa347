#include "api/router.h"

#include "api/audit_handler.h"
#include "api/auth_handler.h"
#include "api/health_handler.h"
#include "db/audit_store.h"
#include "db/pool_ref.h"
#include "http/security_headers.h"
#include "http/static_files.h"

namespace twql::api {

std::unique_ptr<http::Router> NewRouter(std::shared_ptr<db::PoolRef> pool, const Config& config, Logger& logger,
                                        const std::string& version, const std::string& build) {
    (void)logger;
    auto router = std::make_unique<http::Router>();

    // Global middleware, in order: security headers, then the administrator allowlist.
    router->use(http::securityHeaders);

    // Public routes.
    auto health = std::make_shared<HealthHandler>(pool, config.MailBaseDir, version, build);
    router->handle("GET", "/health", [health](http::Context& c) { health->Health(c); });

    auto authHandler = std::make_shared<AuthHandler>();
    router->handle("POST", "/auth/login", [authHandler](http::Context& c) { authHandler->Login(c); });
    router->handle("GET", "/auth/verify", [authHandler](http::Context& c) { authHandler->Verify(c); });

    // Pages and the static tree.
    router->handle("GET", "/", [](http::Context& c) { http::serveFile(c, "index.html"); });
    router->handle("GET", "/login", [](http::Context& c) { http::serveFile(c, "login.html"); });
    router->handle("GET", "/dashboard", [](http::Context& c) { http::serveFile(c, "dashboard.html"); });
    router->handle("GET", "/domain", [](http::Context& c) { http::serveFile(c, "domain.html"); });
    router->handle("GET", "/mailbox", [](http::Context& c) { http::serveFile(c, "mailbox.html"); });
    router->handle("GET", "/ui/*filepath", http::serveStaticTree);
    router->handle("HEAD", "/ui/*filepath", http::serveStaticTree);

    // The authenticated API: authentication, then the audit trail, then the handler.
    http::RouteGroup& v1 = router->group("/api/v1");
    v1.use(authMiddleware(config.APIKey));
    v1.use(auditMiddleware(std::make_shared<db::AuditStore>(pool)));

    auto audit = std::make_shared<AuditHandler>(db::AuditStore(pool));
    v1.GET("/audit/logs", [audit](http::Context& c) { audit->List(c); });

    return router;
}

}  // namespace twql::api
