// Entry point: the start-up sequence, then HTTP serving for the life of the process.
// No command-line arguments; everything comes from the environment and .env in the
// working directory. A missing database is a normal state: the process serves on
// without a pool so the setup wizard can install and connect it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/router.h"
#include "auth/setup_code.h"
#include "auth/token.h"
#include "core/config.h"
#include "core/environment.h"
#include "core/host_path.h"
#include "core/logger.h"
#include "core/settings.h"
#include "db/connect.h"
#include "db/pool_ref.h"
#include "db/schema.h"
#include "http/server.h"
#include "mail/maildir.h"
#include "policy/daemon.h"
#include "policy/descriptor_limit.h"
#include "security/firewall_apply.h"

namespace {

constexpr const char* kVersion = TWQL_VERSION;
constexpr const char* kBuild = TWQL_BUILD;

}  // namespace

int main() {
    using namespace twql;

    auto created = Logger::New();
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().message.c_str());
        return 1;
    }
    Logger& log = **created;
    log.Server("Tarnwell Quayline v{} (Build {}) starting...", kVersion, kBuild);

    Config cfg = Load();

    auth::SetJWTSecret(cfg.JWTSecret);

    // Mail storage base directory: handed to the mail storage module here.
    mail::SetBaseDir(cfg.MailBaseDir);

    log.Dev("Config loaded: LISTEN_ADDR={} MAIL_BASE_DIR={}", cfg.ListenAddr, cfg.MailBaseDir);

    std::shared_ptr<db::Pool> pool;
    if (auto connected = db::Connect(cfg.DatabaseURL); connected) {
        pool = *connected;
        log.Dev("Database connected successfully");
        // A database made by an earlier version lacks the case-insensitive name indexes.
        // Nothing here stops the start: lookups work without them, only slower.
        if (auto notes = db::ensureNameIndexes(*pool); !notes)
            log.Error("name indexes: {}", notes.error().message);
        else
            for (const auto& note : *notes) log.Error("name indexes: {}", note);
    } else {
        log.Server("Database not available - setup wizard will guide configuration");
        log.Dev("Database error: {}", connected.error().message);
    }

    auto poolRef = std::make_shared<db::PoolRef>(cfg.DatabaseURL, pool);

    // Policy delegation server: started here on threads of its own. Started at every start-up,
    // database or not: Postfix sends every recipient through it and answers 451 to all mail
    // while nothing listens. It takes the pool from poolRef per request ("DUNNO" without).
    policy::raiseDescriptorLimit();
    policy::DaemonOptions policyOptions;
    policyOptions.timingsPath = envGet("TWQL_POLICY_TIMINGS");  // benchmarks only
    auto policyDaemon = std::make_unique<policy::Daemon>(policy::Store(poolRef), std::move(policyOptions));
    if (auto listening = policyDaemon->listen(policy::listenAddress()); listening) {
        policyDaemon->start();
        log.Server("Policy daemon listening on {}", *listening);
    } else {
        log.Error("policyd: {}", listening.error().message);
    }

    // Saved firewall (/etc/tarnwell-quayline/firewall.json): re-applied here.
    security::applySavedFirewall(log);

    // The setup window: until an administrator exists, the wizard's run and the creation
    // of the administrator need a code that only someone who can read this host's files
    // or its service log has. A fresh one at every start; none once an administrator exists.
    std::shared_ptr<auth::SetupCode> setupCode;
    if (settings::get("ADMIN_USER").empty()) {
        if (auto issued = auth::SetupCode::issue(); issued) {
            setupCode = *issued;
            log.Server("setup code: {}", setupCode->value());
            log.Server("The setup page asks for it; it is also in {}", auth::kSetupCodePath);
        } else {
            log.Error("{} - the setup wizard stays locked", issued.error().message);
        }
    } else if (auto removed = auth::SetupCode::removeFile(); !removed) {
        log.Error("{}", removed.error().message);
    }

    auto router = api::NewRouter(poolRef, cfg, log, kVersion, kBuild, setupCode);

    log.Server("HTTP server starting on {}", cfg.ListenAddr);
    log.Dev("Router created with all endpoints ({} routes)", router->routeCount());

    http::ServerOptions httpOptions;
    auto perAddress = http::connectionsPerAddressSetting(settings::get("HTTP_MAX_CONNECTIONS_PER_ADDRESS"));
    if (perAddress)
        httpOptions.maxConnectionsPerAddress = *perAddress;
    else
        log.Error("{}; using {}", perAddress.error().message, http::kDefaultConnectionsPerAddress);
    http::HttpServer server(*router, httpOptions);
    auto served = server.listenAndServe(cfg.ListenAddr);
    if (!served) log.Error("Server failed: {}", served.error().message);

    policyDaemon->stop();
    if (pool) pool->close();
    [[maybe_unused]] auto closed = log.Close();
    return 0;
}
