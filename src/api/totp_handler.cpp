/*
 * Serves the administrator's second-factor endpoints and the sign-in's code step. Each handler
 * first refuses any caller not signed in by token, binds its body and calls one
 * security/admin_totp function. answerFailure turns that function's error code into 401 for a
 * wrong code, 409 for a state conflict and 500 otherwise. passSecondFactor is shared by the
 * sign-in and Disable: it counts wrong codes on the shared LoginThrottle and writes a recovery
 * code's use to the audit store if one is given. Codes are checked against the injected clock,
 * floored to whole seconds.
 */
#include "api/totp_handler.h"

#include "api/auth_handler.h"
#include "auth/admin_login.h"
#include "core/settings.h"
#include "core/stderr_line.h"
#include "security/admin_totp.h"

namespace twql::api {

namespace {

// Longer than any code we issue; anything longer is refused unread.
constexpr std::size_t kMaxCodeBytes = 64;

// Only the three state errors (no enrolment, not enabled, already on) are conflicts; any error
// code not named here, including an empty one, answers 500.
void answerFailure(http::Context& c, const Error& error) {
    if (error.code == security::kTotpWrongCode) return c.res.error(401, error.message);
    if (error.code == security::kTotpNoEnrolment || error.code == security::kTotpNotEnabled ||
        error.code == security::kTotpAlreadyOn)
        return c.res.error(409, error.message);
    c.res.error(500, error.message);
}

// Changing the second factor is for the administrator in person: a script's API key
// must not be able to switch off what protects the administrator's sign-in.
bool refuseUnlessSignedIn(http::Context& c) {
    // Only a token sign-in sets auth_method to "jwt"; an API-key request, or one with no value
    // set, is refused with 403.
    if (c.req.value("auth_method") == "jwt") return false;
    c.res.error(403, "only a signed-in administrator can change the second factor");
    return true;
}

void auditRecoveryCodeUse(store::AuditStore* audit, const http::Context& c, const std::string& actor) {
    if (!audit) return;
    // A fixed two-second deadline of its own, so a slow audit store cannot hold the answer long; a
    // failed insert is only logged and the sign-in still succeeds.
    auto r = audit->Insert(Deadline::after(std::chrono::seconds(2)), actor, c.req.method,
                           c.req.path + ": recovery code used", 200, c.req.remoteAddr);
    if (!r) stderrLine("audit insert: " + r.error().message);
}

}  // namespace

bool passSecondFactor(http::Context& c, http::JsonBody& body, const std::string& actor, auth::LoginThrottle& throttle,
                      store::AuditStore* audit, const WallClock& now) {
    std::string code, recoveryCode;
    // Both members are optional, so a missing one binds as empty; only a member of the wrong type
    // fails here and answers 400.
    if (!body.string("code", code) || !body.string("recovery_code", recoveryCode)) {
        c.res.error(400, body.error());
        return false;
    }
    // Sending neither is not counted by the throttle: it is the prompt for the second step, not a
    // wrong guess.
    if (code.empty() && recoveryCode.empty()) {
        c.res.json(401, OrderedJson{{"error", "one-time code required"}, {"totp_required", true}});
        return false;
    }
    // Starts as a wrong-code failure, so an oversized input is refused and counted like a wrong
    // code without being checked.
    Result<security::SecondFactor> used = fail("invalid one-time code", std::string(security::kTotpWrongCode));
    if (code.size() <= kMaxCodeBytes && recoveryCode.size() <= kMaxCodeBytes)
        used = security::useAdminSecondFactor(code, code.empty() ? recoveryCode : std::string(),
                                             std::chrono::floor<std::chrono::seconds>(now()));
    if (!used) {
        // A failure other than a wrong code (for example a storage error) answers 500 and is not
        // counted against the caller.
        if (used.error().code != security::kTotpWrongCode) {
            c.res.error(500, used.error().message);
            return false;
        }
        throttle.failed(c.req.remoteAddr);
        c.res.json(401, OrderedJson{{"error", used.error().message}, {"totp_required", true}});
        return false;
    }
    if (*used == security::SecondFactor::RecoveryCode) auditRecoveryCodeUse(audit, c, actor);
    return true;
}

void TotpHandler::Status(http::Context& c) const {
    c.res.json(200, OrderedJson{{"enabled", security::adminTotpEnabled()}});
}

void TotpHandler::Begin(http::Context& c) const {
    if (refuseUnlessSignedIn(c)) return;
    auto enrolment = security::beginAdminTotp(c.req.value("username"));
    if (!enrolment) return answerFailure(c, enrolment.error());
    c.res.json(200, OrderedJson{{"secret", enrolment->secret}, {"uri", enrolment->uri}});
}

void TotpHandler::Confirm(http::Context& c) const {
    if (refuseUnlessSignedIn(c)) return;
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string code;
    if (!body->string("code", code, http::Need::Required)) return c.res.error(400, body->error());
    auto recoveryCodes = security::confirmAdminTotp(code, std::chrono::floor<std::chrono::seconds>(now_()));
    if (!recoveryCodes) return answerFailure(c, recoveryCodes.error());
    c.res.json(200, OrderedJson{{"enabled", true}, {"recovery_codes", *recoveryCodes}});
}

void TotpHandler::Disable(http::Context& c) const {
    if (refuseUnlessSignedIn(c)) return;
    // The throttle is checked before the body is read, so a blocked address gets 429 without any
    // password check.
    if (refuseWhileThrottled(c, *throttle_)) return;
    auto body = http::JsonBody::parse(c.req.body);
    if (!body) return c.res.error(400, body.error().message);
    std::string password;
    if (!body->string("password", password, http::Need::Required)) return c.res.error(400, body->error());
    if (!security::adminTotpEnabled()) return c.res.error(409, "no second factor is on");
    // Only the password is checked, against the stored ADMIN_USER; the request's username is not
    // compared.
    if (!auth::ValidateAdminLogin(settings::get("ADMIN_USER"), password)) {
        throttle_->failed(c.req.remoteAddr);
        return c.res.error(401, "password is incorrect");
    }
    // A right password alone is not enough: a valid code or recovery code must also be in the same
    // body.
    if (!passSecondFactor(c, *body, c.req.value("username"), *throttle_, audit_.get(), now_)) return;
    if (auto off = security::disableAdminTotp(); !off) return c.res.error(500, off.error().message);
    c.res.message(200, "second factor turned off");
}

}  // namespace twql::api
