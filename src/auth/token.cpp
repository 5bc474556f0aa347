/*
 * Signs and validates HMAC JSON web tokens under one process-wide secret, using the
 * password-change setting and an in-memory revocation set. GenerateToken builds a fixed header and
 * a payload of username, exp and iat, then appends an HMAC-SHA256 signature. ValidateToken splits
 * the token into three parts, decodes the header and payload, and reads the claims. It then checks
 * the signature with the header's algorithm and tests expiry, not-before, the password-change time
 * and revocation, in that order. revokeToken validates first and records the token only when
 * validation passes.
 */
#include "auth/token.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/base64url.h"
#include "auth/revoked_tokens.h"
#include "core/settings.h"

namespace twql::auth {

namespace {

using nlohmann::json;

// Written once at start-up before any request thread exists, read-only afterwards.
std::string gSecret;

RevokedTokens& revokedTokens() {
    static RevokedTokens revoked;
    return revoked;
}

// The second of the last password change, when one is recorded. A value that is not a
// number is ignored rather than refusing every token for good.
std::optional<std::int64_t> passwordChangedAt() {
    // The 18-digit limit keeps stoll from overflowing: the largest such value,
    // 999,999,999,999,999,999, is below the int64 maximum of about 9.22e18.
    std::string text = settings::get(kPasswordChangedAtKey);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

const EVP_MD* hmacDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

std::optional<std::string> hmac(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC returns null on failure; the length written depends on the digest: 32, 48 or 64 bytes.
    if (HMAC(md, gSecret.data(), static_cast<int>(gSecret.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &len) == nullptr)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<json> decodeJsonObject(std::string_view part) {
    auto bytes = base64UrlDecode(part);
    if (!bytes) return std::nullopt;
    // Parsing without exceptions yields a discarded value on bad JSON, so malformed input becomes
    // nullopt instead of throwing.
    json value = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Whole seconds beyond this, counted in microseconds, would overflow; no real token
// comes near it (it is about 285,000 years).
constexpr std::int64_t kMaxAbsSeconds = 9'000'000'000'000;

// A NumericDate: integer or fractional seconds since the epoch.
Result<void> readNumericDate(const json& claims, const char* name, std::optional<NumericDate>& out) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return {};
    if (!it->is_number()) return failf("claim {} is not a number", name);
    std::chrono::microseconds sinceEpoch;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // An unsigned value is checked before the signed cast, since values above the int64
        // maximum would wrap to negatives.
        if (v > static_cast<std::uint64_t>(kMaxAbsSeconds)) return failf("claim {} out of range", name);
        sinceEpoch = std::chrono::seconds{static_cast<std::int64_t>(v)};
    } else if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v > kMaxAbsSeconds || v < -kMaxAbsSeconds) return failf("claim {} out of range", name);
        sinceEpoch = std::chrono::seconds{v};
    } else {
        double v = it->get<double>();
        if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(kMaxAbsSeconds))
            return failf("claim {} out of range", name);
        // Fractional seconds are rounded to the nearest microsecond: 1.5000004 becomes 1500000 µs.
        sinceEpoch = std::chrono::microseconds{std::llround(v * 1e6)};
    }
    out = NumericDate{sinceEpoch};
    return {};
}

Result<void> readText(const json& claims, const char* name, std::optional<std::string>& out) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return {};
    if (!it->is_string()) return failf("claim {} is not a string", name);
    out = it->get<std::string>();
    return {};
}

Result<void> readAudience(const json& claims, std::vector<std::string>& out) {
    auto it = claims.find("aud");
    if (it == claims.end() || it->is_null()) return {};
    if (it->is_string()) {
        out.push_back(it->get<std::string>());
        return {};
    }
    if (!it->is_array()) return fail("claim aud is not a string or list");
    for (const auto& entry : *it) {
        if (!entry.is_string()) return fail("claim aud is not a string or list");
        out.push_back(entry.get<std::string>());
    }
    return {};
}

// Members of a wrong type fail; absent or null members stay empty.
Result<Claims> readClaims(const json& payload) {
    Claims claims;
    std::optional<std::string> username;
    // Every reader runs before any result is checked, and the first failing step in this order
    // decides the error. A missing or null username leaves Username empty.
    const Result<void> steps[] = {
        readText(payload, "username", username),
        readText(payload, "iss", claims.Issuer),
        readText(payload, "sub", claims.Subject),
        readAudience(payload, claims.Audience),
        readNumericDate(payload, "exp", claims.ExpiresAt),
        readNumericDate(payload, "nbf", claims.NotBefore),
        readNumericDate(payload, "iat", claims.IssuedAt),
        readText(payload, "jti", claims.ID),
    };
    for (const auto& step : steps)
        if (!step) return std::unexpected(step.error());
    claims.Username = username.value_or("");
    return claims;
}

}  // namespace

void SetJWTSecret(std::string_view secret) {
    if (secret.empty()) {
        std::fputs("jwt secret must not be empty\n", stderr);
        std::abort();
    }
    gSecret.assign(secret);
}

Result<std::string> GenerateToken(std::string_view username) {
    return GenerateToken(username, std::chrono::system_clock::now());
}

Result<std::string> GenerateToken(std::string_view username, std::chrono::system_clock::time_point now) {
    if (gSecret.empty()) return fail("sign token: no signing secret set");
    auto issuedAt = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    // A token made in the second of a password change must outlive it: tokens of that
    // second are refused.
    if (auto changed = passwordChangedAt(); changed && issuedAt <= *changed) issuedAt = *changed + 1;
    // exp is iat plus 86,400 seconds, so a bumped iat moves the expiry with it.
    auto expiresAt = issuedAt + std::chrono::seconds{kTokenLifetime}.count();

    nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::ordered_json payload{{"username", username}, {"exp", expiresAt}, {"iat", issuedAt}};
    // Invalid UTF-8 in the name becomes U+FFFD rather than failing the sign-in.
    auto dump = [](const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    // The signature covers the two encoded parts joined by a dot, which is exactly the text
    // ValidateToken later recomputes as its signing input.
    std::string signingInput = base64UrlEncode(dump(header)) + "." + base64UrlEncode(dump(payload));
    auto signature = hmac(EVP_sha256(), signingInput);
    if (!signature) return fail("sign token: HMAC failed");
    return signingInput + "." + base64UrlEncode(*signature);
}

Result<Claims> ValidateToken(std::string_view token) {
    return ValidateToken(token, std::chrono::system_clock::now());
}

Result<Claims> ValidateToken(std::string_view token, std::chrono::system_clock::time_point now) {
    if (gSecret.empty()) return fail("token is unverifiable: no signing secret set");

    auto firstDot = token.find('.');
    auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    // Exactly two dots are required: no dot, one dot, or three or more fail here. Empty parts pass
    // this check and fail in later steps.
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
        return fail("token is malformed: token contains an invalid number of segments");
    // The signing input is the header and payload with their dot, taken from the received text so
    // that the HMAC covers exactly the bytes sent.
    std::string_view signingInput = token.substr(0, secondDot);
    std::string_view headerPart = token.substr(0, firstDot);
    std::string_view payloadPart = token.substr(firstDot + 1, secondDot - firstDot - 1);
    std::string_view signaturePart = token.substr(secondDot + 1);

    auto header = decodeJsonObject(headerPart);
    if (!header) return fail("token is malformed: could not decode header");
    auto payload = decodeJsonObject(payloadPart);
    if (!payload) return fail("token is malformed: could not decode payload");
    // Claims are read before the signature is checked, so a payload with a wrongly typed claim is
    // reported as malformed even when its signature is bad.
    auto claims = readClaims(*payload);
    if (!claims) return failWrapped("token is malformed", claims.error());
    auto signature = base64UrlDecode(signaturePart);
    if (!signature) return fail("token is malformed: could not decode signature");

    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return fail("token is unverifiable: no signing method");
    // The algorithm is named by the token itself, but all three allowed digests use the same
    // secret, so the choice only changes the hash function.
    const EVP_MD* md = hmacDigest(alg->get_ref<const std::string&>());
    // The name itself is not echoed: it is the sender's text and errors may reach a log.
    if (md == nullptr) return fail("token is unverifiable: signing method not allowed");

    auto expected = hmac(md, signingInput);
    if (!expected) return fail("token is unverifiable: HMAC failed");
    // Lengths are compared first because CRYPTO_memcmp needs equal sizes; an HS256 signature under
    // an HS512 header fails here.
    if (signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0)
        return fail("token signature is invalid");

    // Claim times are whole microseconds, so comparing against `now` cut to microseconds
    // gives the exact answer and cannot overflow. No leeway: exp must lie ahead of now.
    auto nowMicros = std::chrono::floor<std::chrono::microseconds>(now);
    // Expiry is exclusive: a token whose exp equals now is already refused.
    if (claims->ExpiresAt && !(nowMicros < *claims->ExpiresAt)) return fail("token has invalid claims: token is expired");
    if (claims->NotBefore && nowMicros < *claims->NotBefore) return fail("token has invalid claims: token is not valid yet");
    if (auto changed = passwordChangedAt()) {
        // Once any change is recorded, a token without iat is refused. Otherwise iat must be at
        // least the change second plus one, matching the bump in GenerateToken. With a change at
        // 1000, an iat of 1000.5 fails and 1001 passes.
        if (!claims->IssuedAt || *claims->IssuedAt < NumericDate{std::chrono::seconds{*changed + 1}})
            return fail("token has invalid claims: issued before the last password change");
    }
    // Revocation is checked last, keyed by the full token text, with iat passed for the cutoff.
    if (revokedTokens().isRevoked(token, claims->IssuedAt)) return fail("token has been signed out");
    return std::move(*claims);
}

Result<void> revokeToken(std::string_view token) { return revokeToken(token, std::chrono::system_clock::now()); }

Result<void> revokeToken(std::string_view token, std::chrono::system_clock::time_point now) {
    auto claims = ValidateToken(token, now);
    if (!claims) return std::unexpected(claims.error());
    // The token's own iat and exp bound the record: it is dropped once exp passes, and it is kept
    // for the life of the process when there is no exp.
    revokedTokens().revoke(token, claims->IssuedAt, claims->ExpiresAt, std::chrono::floor<std::chrono::microseconds>(now));
    return {};
}

}  // namespace twql::auth
