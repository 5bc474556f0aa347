// The administrator's second factor under /api/v1/security/admin/totp: its state (GET),
// a new enrolment (POST), its confirmation by a first code (POST …/confirm) and turning
// it off with the password and a code (DELETE). Only a signed-in administrator may change
// it: the API key opens every other route but not this one. Thin: each binds its input
// and calls one function of security/admin_totp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "auth/login_throttle.h"
#include "http/json_body.h"
#include "http/router.h"
#include "store/audit_store.h"

namespace twql::api {

// The wall clock one-time codes are checked against; tests set it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class TotpHandler {
public:
    TotpHandler(std::shared_ptr<auth::LoginThrottle> throttle, std::shared_ptr<store::AuditStore> audit,
                WallClock now = std::chrono::system_clock::now)
        : throttle_(std::move(throttle)), audit_(std::move(audit)), now_(std::move(now)) {}

    void Status(http::Context& c) const;
    void Begin(http::Context& c) const;
    void Confirm(http::Context& c) const;
    // A wrong password or code counts against the caller's address as a failed sign-in.
    void Disable(http::Context& c) const;

private:
    std::shared_ptr<auth::LoginThrottle> throttle_;
    std::shared_ptr<store::AuditStore> audit_;
    WallClock now_;
};

// The sign-in's second step, for a right password while a second factor is on: binds
// "code" or "recovery_code" from the body and spends it. On failure the answer (401 with
// "totp_required": true, or 500) is written, a wrong code counted by the throttle, and
// false returned. A recovery code used is written to the audit trail (never the code).
bool passSecondFactor(http::Context& c, http::JsonBody& body, const std::string& actor, auth::LoginThrottle& throttle,
                      store::AuditStore* audit, const WallClock& now);

}  // namespace twql::api
