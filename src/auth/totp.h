// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP, HMAC-SHA-1, 30-second
// steps) and the one-time recovery codes that stand in for them. Pure functions of a key,
// a code and a time: the caller owns the clock and remembers the last accepted step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::auth {

inline constexpr int kTotpDigits = 6;
inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr std::size_t kTotpSecretBytes = 20;  // the HMAC-SHA-1 block's natural key size
inline constexpr int kRecoveryCodeCount = 10;

// HOTP: the `digits`-digit code (leading zeros kept) of `key` at `counter`; digits 1..9.
std::string hotpCode(std::string_view key, std::uint64_t counter, int digits);

// The RFC 6238 time step of `now` (Unix seconds / 30, floored). Whole seconds: a
// system_clock time point counts nanoseconds and ends in 2262, before the RFC's last vector.
std::int64_t totpStep(std::chrono::sys_seconds now);

// The step `code` (exactly six digits) belongs to among the steps one before, at and one
// after now's, skipping any step at or below lastAcceptedStep so a code works once; none
// when it matches none. Compared in constant time.
std::optional<std::int64_t> matchTotp(std::string_view key, std::string_view code, std::chrono::sys_seconds now,
                                      std::optional<std::int64_t> lastAcceptedStep);

// kTotpSecretBytes from the system's cryptographic random source.
Result<std::string> newTotpSecret();

// The key URI authenticator apps read: otpauth://totp/<issuer>:<account>?secret=…&issuer=…
// with the label's parts and the issuer percent-encoded.
std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view secretBase32);

// kRecoveryCodeCount codes of 80 random bits each, as "xxxx-xxxx-xxxx-xxxx" (base32,
// lower case).
Result<std::vector<std::string>> newRecoveryCodes();

// The stored form of a recovery code: SHA-256 (hex) of the code with case, blanks and
// dashes dropped. A plain digest is enough: the codes are 80 random bits, out of reach of
// guessing, so the slow hashing a password needs would add nothing.
std::string recoveryCodeDigest(std::string_view code);

}  // namespace twql::auth
