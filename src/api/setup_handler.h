// SetupHandler: the six public /setup endpoints of the setup wizard — status, mail
// directory, the background installation run and its server-sent-event log, the API key
// for a signed-in administrator, and the creation of the administrator account. Until an
// administrator exists, the run and the creation need the one-time setup code; a wrong
// code counts as a failed sign-in of the caller's address.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "auth/login_throttle.h"
#include "auth/setup_code.h"
#include "http/router.h"
#include "setup/wizard.h"

namespace twql::api {

class SetupHandler {
public:
    // Without a setup code (none was issued) the setup window stays shut until an
    // administrator exists by other means. The throttle is the sign-in's own.
    SetupHandler(setup::WizardDeps deps, std::string apiKey, std::shared_ptr<auth::SetupCode> setupCode,
                 std::shared_ptr<auth::LoginThrottle> throttle)
        : deps_(std::move(deps)),
          apiKey_(std::move(apiKey)),
          setupCode_(std::move(setupCode)),
          throttle_(std::move(throttle)),
          log_(std::make_shared<setup::SetupLog>()) {}

    void Status(http::Context& c) const;
    void Config(http::Context& c) const;
    void RunInstaller(http::Context& c);
    void Logs(http::Context& c) const;
    void APIKey(http::Context& c) const;
    void CreateAdmin(http::Context& c);

    // Whether a background run is in progress.
    bool running() const { return log_->running(); }

private:
    // Answers (401, or 429 for an address that failed too often) and returns false unless
    // the request carries the setup code in X-Setup-Code or the JSON member setup_code.
    bool setupCodeGiven(http::Context& c) const;

    setup::WizardDeps deps_;
    std::string apiKey_;
    std::shared_ptr<auth::SetupCode> setupCode_;
    std::shared_ptr<auth::LoginThrottle> throttle_;
    std::shared_ptr<setup::SetupLog> log_;
    std::mutex adminMu_;  // one create-admin at a time: the existence check and the write
};

}  // namespace twql::api
