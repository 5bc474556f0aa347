// Sign-in (POST /auth/login), token check for the pages (GET /auth/verify), and the
// authentication middleware of the /api/v1 group (API key or bearer token).
#pragma once

#include <memory>
#include <string>

#include "api/totp_handler.h"
#include "auth/login_throttle.h"
#include "http/router.h"
#include "store/audit_store.h"

namespace twql::api {

class AuthHandler {
public:
    // audit: where a recovery code's use is recorded (none: not recorded).
    explicit AuthHandler(std::shared_ptr<auth::LoginThrottle> throttle = std::make_shared<auth::LoginThrottle>(),
                         std::shared_ptr<store::AuditStore> audit = nullptr,
                         WallClock now = std::chrono::system_clock::now)
        : throttle_(std::move(throttle)), audit_(std::move(audit)), now_(std::move(now)) {}

    // A client address locked by the throttle gets 429 with Retry-After and no bcrypt run.
    // While the administrator's second factor is on, a right password also needs "code"
    // or "recovery_code" (see passSecondFactor).
    void Login(http::Context& c) const;
    void Verify(http::Context& c) const;
    // Revokes the presented token until it would expire.
    void Logout(http::Context& c) const;

private:
    std::shared_ptr<auth::LoginThrottle> throttle_;
    std::shared_ptr<store::AuditStore> audit_;
    WallClock now_;
};

// Admits a request carrying X-API-Key equal to apiKey (auth_method "api_key") or a valid
// token in Authorization (auth_method "jwt", username from the token); otherwise 401
// "unauthorized" and the chain stops.
http::Handler authMiddleware(std::string apiKey);

// When the throttle holds the caller's address: answers 429 with Retry-After and returns
// true (no password or code is checked then).
bool refuseWhileThrottled(http::Context& c, auth::LoginThrottle& throttle);

// The token of an Authorization value: "Bearer " (exactly) stripped when the value is longer.
std::string bearerToken(const std::string& authorization);

}  // namespace twql::api
