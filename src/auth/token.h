// Administrator bearer tokens: compact JSON web tokens signed with HMAC-SHA256 under the
// secret set once at start-up, valid 24 hours. Validation accepts HS256, HS384 and HS512
// under that secret only. The overloads taking `now` exist so expiry can be tested.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::auth {

inline constexpr std::chrono::hours kTokenLifetime{24};

// The setting holding the time of the last password change, in Unix seconds. Tokens issued
// up to that second are refused, and tokens issued within it carry the next second.
inline constexpr std::string_view kPasswordChangedAtKey = "ADMIN_PASSWORD_CHANGED_AT";

// A time claim. Issued tokens carry whole seconds; a fractional value in a foreign
// payload is kept to the microsecond so it is compared exactly.
using NumericDate = std::chrono::sys_time<std::chrono::microseconds>;

// The token payload. Issued tokens set only Username, ExpiresAt and IssuedAt; the other
// registered claims are read when present so a foreign payload is still decoded whole.
struct Claims {
    std::string Username;                              // username
    std::optional<std::string> Issuer;                 // iss
    std::optional<std::string> Subject;                // sub
    std::vector<std::string> Audience;                 // aud (text or list of texts)
    std::optional<NumericDate> ExpiresAt;              // exp
    std::optional<NumericDate> NotBefore;              // nbf
    std::optional<NumericDate> IssuedAt;               // iat
    std::optional<std::string> ID;                     // jti
};

// Stores the signing key. Called once at start-up, before serving; an empty secret
// ends the process (a token signed with an empty key could be forged by anyone).
void SetJWTSecret(std::string_view secret);

// A token for `username`, issued at `now` (whole seconds) and expiring 24 hours later.
// Fails when no secret has been set or signing fails.
Result<std::string> GenerateToken(std::string_view username);
Result<std::string> GenerateToken(std::string_view username, std::chrono::system_clock::time_point now);

// The token's claims when it is well formed, signed under the secret with HS256, HS384
// or HS512, not expired at `now` (no leeway; no exp means no expiry), not before its nbf,
// issued after the last password change and not signed out.
Result<Claims> ValidateToken(std::string_view token);
Result<Claims> ValidateToken(std::string_view token, std::chrono::system_clock::time_point now);

// Signs a valid token out until it would expire (in memory: see auth/revoked_tokens.h).
// Fails, changing nothing, when ValidateToken refuses the token.
Result<void> revokeToken(std::string_view token);
Result<void> revokeToken(std::string_view token, std::chrono::system_clock::time_point now);

}  // namespace twql::auth
