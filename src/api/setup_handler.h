// SetupHandler: the six public /setup endpoints of the setup wizard — status, mail
// directory, the background installation run and its server-sent-event log, the API key
// for a signed-in administrator, and the creation of the administrator account.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/router.h"
#include "setup/wizard.h"

namespace twql::api {

class SetupHandler {
public:
    SetupHandler(setup::WizardDeps deps, std::string apiKey)
        : deps_(std::move(deps)), apiKey_(std::move(apiKey)), log_(std::make_shared<setup::SetupLog>()) {}

    void Status(http::Context& c) const;
    void Config(http::Context& c) const;
    void RunInstaller(http::Context& c);
    void Logs(http::Context& c) const;
    void APIKey(http::Context& c) const;
    void CreateAdmin(http::Context& c);

    // Whether a background run is in progress.
    bool running() const { return log_->running(); }

private:
    setup::WizardDeps deps_;
    std::string apiKey_;
    std::shared_ptr<setup::SetupLog> log_;
    std::mutex adminMu_;  // one create-admin at a time: the existence check and the write
};

}  // namespace twql::api
