/*
 * Keeps the second-factor state in four settings keys and moves it through its life.
 * beginAdminTotp stores a pending secret, confirmAdminTotp promotes it and issues recovery codes,
 * useAdminSecondFactor spends a code or a recovery code, and disableAdminTotp clears all four
 * keys. Each of these takes one process-wide mutex around its check and write. Every write goes
 * through persistState, which turns settings::persist failures into operator text.
 */
#include "security/admin_totp.h"

#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include "auth/base32.h"
#include "auth/totp.h"
#include "core/settings.h"
#include "core/strings.h"

namespace twql::security {

namespace {

constexpr std::string_view kSecretKey = "ADMIN_TOTP_SECRET";
constexpr std::string_view kPendingKey = "ADMIN_TOTP_PENDING";
constexpr std::string_view kRecoveryKey = "ADMIN_TOTP_RECOVERY";
constexpr std::string_view kLastStepKey = "ADMIN_TOTP_LAST_STEP";

// Every read-check-write of the state below holds it, so a code or a recovery code is
// spent by one request only.
std::mutex& stateMutex() {
    static std::mutex mu;
    return mu;
}

// Missing, empty or partly numeric text gives no step. For example, "12x" fails the end check, and
// callers then pass nullopt on.
std::optional<std::int64_t> lastAcceptedStep() {
    std::string text = settings::get(kLastStepKey);
    std::int64_t step = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), step);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return step;
}

Result<void> persistState(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto written = settings::persist(pairs, {.fileMustExist = true});
    if (!written) {
        const char* what = written.error().code == "read" ? "cannot read env file" : "cannot write env file";
        // The persist error's own code ("read" or "write") is kept, so endpoints can tell a file
        // failure apart from the kTotp codes.
        return fail(fmt::format("{}: {}", what, written.error().message), written.error().code);
    }
    return {};
}

std::unexpected<Error> wrongCode() {
    return fail("invalid one-time code", std::string(kTotpWrongCode));
}

}  // namespace

bool adminTotpEnabled() {
    return !settings::get(kSecretKey).empty();
}

Result<TotpEnrolment> beginAdminTotp(std::string_view account) {
    auto secret = auth::newTotpSecret();
    if (!secret) return failWrapped("one-time password secret", secret.error());
    TotpEnrolment enrolment;
    enrolment.secret = auth::base32Encode(*secret);
    // The raw secret bytes are wiped once encoded. The base32 text lives on in the enrolment and
    // in the pending key.
    OPENSSL_cleanse(secret->data(), secret->size());
    enrolment.uri = auth::otpauthUri(kTotpIssuer, account, enrolment.secret);
    // The lock is taken only after the secret is generated. The enabled check and the pending
    // write happen together under it, so a second factor turned on meanwhile is not overwritten.
    std::lock_guard lock(stateMutex());
    if (adminTotpEnabled()) return fail("the second factor is already on: turn it off first", std::string(kTotpAlreadyOn));
    if (auto saved = persistState({{std::string(kPendingKey), enrolment.secret}}); !saved)
        return std::unexpected(saved.error());
    return enrolment;
}

Result<std::vector<std::string>> confirmAdminTotp(std::string_view code, TotpTime now) {
    std::lock_guard lock(stateMutex());
    auto secret = auth::base32Decode(settings::get(kPendingKey));
    // A pending value that fails to decode, or decodes to nothing, counts as no enrolment.
    if (!secret || secret->empty()) return fail("no enrolment is pending", std::string(kTotpNoEnrolment));
    // No last step is passed, because nothing has been spent against a fresh secret.
    auto step = auth::matchTotp(*secret, code, now, std::nullopt);
    if (!step) return wrongCode();
    auto codes = auth::newRecoveryCodes();
    if (!codes) return failWrapped("recovery codes", codes.error());
    std::vector<std::string> digests;
    for (const auto& recovery : *codes) digests.push_back(auth::recoveryCodeDigest(recovery));
    // The stored pending text is moved as it is, and all four keys are written in a single persist
    // call.
    auto saved = persistState({{std::string(kSecretKey), settings::get(kPendingKey)},
                               {std::string(kPendingKey), ""},
                               {std::string(kRecoveryKey), fmt::format("{}", fmt::join(digests, ","))},
                               {std::string(kLastStepKey), std::to_string(*step)}});
    if (!saved) return std::unexpected(saved.error());
    return codes;
}

Result<SecondFactor> useAdminSecondFactor(std::string_view code, std::string_view recoveryCode, TotpTime now) {
    std::lock_guard lock(stateMutex());
    auto secret = auth::base32Decode(settings::get(kSecretKey));
    if (!secret || secret->empty()) return fail("no second factor is on", std::string(kTotpNotEnabled));
    if (!code.empty()) {
        // The last accepted step is handed to the matcher. On success the returned step is
        // persisted before Code is answered, and a failed write answers an error instead.
        auto step = auth::matchTotp(*secret, code, now, lastAcceptedStep());
        if (!step) return wrongCode();
        if (auto saved = persistState({{std::string(kLastStepKey), std::to_string(*step)}}); !saved)
            return std::unexpected(saved.error());
        return SecondFactor::Code;
    }
    // A code takes precedence: the recovery code is examined only when code is empty.
    if (recoveryCode.empty()) return wrongCode();
    std::string given = auth::recoveryCodeDigest(recoveryCode);
    std::vector<std::string> left;
    bool found = false;
    for (const std::string& digest : splitCommaList(settings::get(kRecoveryKey))) {
        // The digests are compared in constant time like any secret, though each is only
        // the hash of one.
        bool same = digest.size() == given.size() && CRYPTO_memcmp(digest.data(), given.data(), given.size()) == 0;
        // Only the first matching digest is struck out. A duplicate digest stays in the list for a
        // later use.
        if (same && !found)
            found = true;
        else
            left.push_back(digest);
    }
    // Nothing is persisted on a miss, so a wrong recovery code leaves the list unchanged.
    if (!found) return wrongCode();
    if (auto saved = persistState({{std::string(kRecoveryKey), fmt::format("{}", fmt::join(left, ","))}}); !saved)
        return std::unexpected(saved.error());
    return SecondFactor::RecoveryCode;
}

Result<void> disableAdminTotp() {
    std::lock_guard lock(stateMutex());
    return persistState({{std::string(kSecretKey), ""},
                         {std::string(kPendingKey), ""},
                         {std::string(kRecoveryKey), ""},
                         {std::string(kLastStepKey), ""}});
}

}  // namespace twql::security
