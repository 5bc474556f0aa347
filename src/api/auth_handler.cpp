/*
 * Implements sign-in, token check, sign-out and the API authentication middleware. Login checks
 * the throttle before anything else, then the password, then the second factor when it is enabled,
 * and only then clears the throttle and issues a token. Verify and Logout take the token from
 * Authorization through bearerToken. The middleware tries the API key first and the bearer token
 * second, and stores auth_method and username in the request values for later handlers such as the
 * audit middleware.
 */
#include "api/auth_handler.h"

#include <openssl/crypto.h>

#include "auth/admin_login.h"
#include "auth/token.h"
#include "http/json_body.h"
#include "security/admin_totp.h"

namespace twql::api {

namespace {

// The size check comes first, so CRYPTO_memcmp never reads past either buffer. Two empty keys
// would compare equal, which is why the middleware rejects empty keys before calling this.
bool sameKey(const std::string& given, const std::string& expected) {
    // Constant time over the expected length; the length itself is not secret.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

std::string bearerToken(const std::string& authorization) {
    constexpr std::string_view prefix = "Bearer ";
    // The value must be strictly longer than the prefix: "Bearer " alone is returned unchanged. A
    // value without the prefix is also returned whole, so a bare token works too.
    if (authorization.size() > prefix.size() && authorization.compare(0, prefix.size(), prefix) == 0)
        return authorization.substr(prefix.size());
    return authorization;
}

bool refuseWhileThrottled(http::Context& c, auth::LoginThrottle& throttle) {
    long wait = throttle.retryAfterSeconds(c.req.remoteAddr);
    if (wait <= 0) return false;
    c.res.setHeader("Retry-After", std::to_string(wait));
    c.res.error(429, "too many failed sign-ins, try again later");
    return true;
}

void AuthHandler::Login(http::Context& c) const {
    if (refuseWhileThrottled(c, *throttle_)) return;
    auto body = http::JsonBody::parse(c.req.body);
    std::string username, password;
    if (!body || !body->string("username", username, http::Need::Required) ||
        !body->string("password", password, http::Need::Required))
        return c.res.error(400, "invalid request");
    if (!auth::ValidateAdminLogin(username, password)) {
        // Only a wrong password counts as a failure. A malformed body answers 400 without touching
        // the throttle.
        throttle_->failed(c.req.remoteAddr);
        return c.res.error(401, "invalid credentials");
    }
    if (security::adminTotpEnabled() && !passSecondFactor(c, *body, username, *throttle_, audit_.get(), now_)) return;
    throttle_->succeeded(c.req.remoteAddr);
    auto token = auth::GenerateToken(username);
    if (!token) return c.res.error(500, "could not generate token");
    OrderedJson out;
    out["token"] = *token;
    c.res.json(200, out);
}

void AuthHandler::Verify(http::Context& c) const {
    std::string token = bearerToken(c.req.header("Authorization"));
    if (token.empty()) return c.res.error(401, "missing token");
    if (!auth::ValidateToken(token)) return c.res.error(401, "invalid token");
    c.res.json(200, Json{{"ok", true}});
}

void AuthHandler::Logout(http::Context& c) const {
    std::string token = bearerToken(c.req.header("Authorization"));
    if (token.empty()) return c.res.error(401, "missing token");
    if (!auth::revokeToken(token)) return c.res.error(401, "invalid token");
    c.res.message(200, "signed out");
}

http::Handler authMiddleware(std::string apiKey) {
    return [apiKey = std::move(apiKey)](http::Context& c) {
        std::string key = c.req.header("X-API-Key");
        // An empty server key turns this path off, so no X-API-Key value can match it.
        if (!key.empty() && !apiKey.empty() && sameKey(key, apiKey)) {
            c.req.values["auth_method"] = "api_key";
            return;
        }
        std::string authorization = c.req.header("Authorization");
        if (!authorization.empty()) {
            if (auto claims = auth::ValidateToken(bearerToken(authorization))) {
                c.req.values["auth_method"] = "jwt";
                c.req.values["username"] = claims->Username;
                return;
            }
        }
        c.abortWithError(401, "unauthorized");
    };
}

}  // namespace twql::api
