// The administrator's second factor: enrolment, confirmation, the check at sign-in and
// turning it off. Its state lives beside the administrator's hash in
// /etc/tarnwell-quayline/.env, written through the one writer (settings::persist):
// ADMIN_TOTP_PENDING (base32 secret of an enrolment not yet confirmed), ADMIN_TOTP_SECRET
// (base32; set means on), ADMIN_TOTP_RECOVERY (comma-separated digests of the unused
// recovery codes) and ADMIN_TOTP_LAST_STEP (the last time step accepted, so a code works
// once, across restarts too). Callers pass the time, so tests set the clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::security {

using TotpTime = std::chrono::sys_seconds;

inline constexpr std::string_view kTotpIssuer = "Tarnwell Quayline";

// Error codes the endpoints tell apart; a failure to read or write the file carries
// "read" or "write" as settings::persist gives them.
inline constexpr std::string_view kTotpWrongCode = "wrong_code";
inline constexpr std::string_view kTotpNoEnrolment = "no_enrolment";
inline constexpr std::string_view kTotpNotEnabled = "not_enabled";
inline constexpr std::string_view kTotpAlreadyOn = "already_on";

bool adminTotpEnabled();

struct TotpEnrolment {
    std::string secret;  // base32
    std::string uri;     // otpauth://totp/…
};

// A fresh secret kept as pending, replacing any earlier pending one. kTotpAlreadyOn while a
// second factor is on: replacing it goes through turning it off, which asks for the
// password and a code, so a stolen sign-in token cannot swap in its own authenticator.
Result<TotpEnrolment> beginAdminTotp(std::string_view account);

// Turns the pending secret on when `code` is its code now: the secret moves to
// ADMIN_TOTP_SECRET with the step and the digests of ten fresh recovery codes, which are
// answered (the only time they are seen). kTotpNoEnrolment without a pending secret,
// kTotpWrongCode for a wrong code.
Result<std::vector<std::string>> confirmAdminTotp(std::string_view code, TotpTime now);

// What proved the second factor.
enum class SecondFactor { Code, RecoveryCode };

// Checks a code, or else a recovery code, against the factor in force and records its
// use (the step, or the recovery code struck out) before answering success. Exactly one
// of the two should be given; kTotpWrongCode when it does not match, kTotpNotEnabled when
// no second factor is on. Serialised, so two requests cannot both spend one code.
Result<SecondFactor> useAdminSecondFactor(std::string_view code, std::string_view recoveryCode, TotpTime now);

// Removes every ADMIN_TOTP_* value. The caller has checked the password and a code.
Result<void> disableAdminTotp();

}  // namespace twql::security
