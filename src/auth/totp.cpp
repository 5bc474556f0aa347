/*
 * Computes HOTP codes with OpenSSL's HMAC-SHA-1; matchTotp turns a time into a step through
 * totpStep and calls hotpCode for each step of its window. Secrets and recovery codes both come
 * from randomBytes, and recoveryCodeDigest normalises a typed-in code so it digests like the
 * generated form. Nothing is kept between calls: replay protection rests on the caller passing
 * back the step matchTotp returned.
 */
#include "auth/totp.h"

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "auth/base32.h"
#include "core/percent_encoding.h"
#include "core/strings.h"

namespace twql::auth {

namespace {

constexpr std::size_t kRecoveryCodeBytes = 10;

Result<std::string> randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success only as 1; anything else fails the call.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return fail("random generation failed");
    return out;
}

}  // namespace

std::string hotpCode(std::string_view key, std::uint64_t counter, int digits) {
    unsigned char message[8];
    // Big-endian counter: counter 1 becomes seven zero bytes followed by 01.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    // Truncation reads up to mac[offset + 3] with offset at most 15, so a short MAC is refused;
    // the empty result never passes matchTotp's length check.
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &macLen) == nullptr ||
        macLen < 20)
        return {};
    // Dynamic truncation (RFC 4226 section 5.3).
    unsigned offset = mac[macLen - 1] & 0x0f;
    // Top bit cleared to keep 31 bits; a last MAC byte of 0x5a gives offset 10, reading bytes 10
    // to 13.
    std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                           (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    // Six digits give modulus 1000000; a remainder of 1234 is then padded to "001234".
    std::uint64_t modulus = 1;
    for (int i = 0; i < digits; ++i) modulus *= 10;
    std::string code = std::to_string(binary % modulus);
    if (code.size() < static_cast<std::size_t>(digits)) code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
    return code;
}

std::int64_t totpStep(std::chrono::sys_seconds now) {
    auto seconds = now.time_since_epoch().count();
    auto step = seconds / kTotpStepSeconds;
    // Division truncates toward zero, so negatives are floored by hand: -1 s gives step -1, not 0.
    if (seconds < 0 && seconds % kTotpStepSeconds != 0) --step;
    return step;
}

std::optional<std::int64_t> matchTotp(std::string_view key, std::string_view code, std::chrono::sys_seconds now,
                                      std::optional<std::int64_t> lastAcceptedStep) {
    if (code.size() != static_cast<std::size_t>(kTotpDigits) || code.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t current = totpStep(now);
    std::optional<std::int64_t> matched;
    // Every step of the window is computed and compared, matched or not, so the time
    // taken does not tell which step a code was close to.
    for (std::int64_t step = current - 1; step <= current + 1; ++step) {
        // Negative steps arise only near or before the epoch, and the HOTP counter is unsigned.
        if (step < 0) continue;
        std::string expected = hotpCode(key, static_cast<std::uint64_t>(step), kTotpDigits);
        bool same = expected.size() == code.size() && CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0;
        // With lastAcceptedStep at the current step only current + 1 can match, so an accepted
        // code is refused when sent again.
        bool fresh = !lastAcceptedStep || step > *lastAcceptedStep;
        if (same && fresh && !matched) matched = step;
    }
    return matched;
}

Result<std::string> newTotpSecret() {
    return randomBytes(kTotpSecretBytes);
}

std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view secretBase32) {
    std::string encodedIssuer = percentEncode(issuer);
    // The issuer appears in both the label and the parameter; the secret goes in unencoded.
    return "otpauth://totp/" + encodedIssuer + ":" + percentEncode(account) + "?secret=" + std::string(secretBase32) +
           "&issuer=" + encodedIssuer + "&algorithm=SHA1&digits=" + std::to_string(kTotpDigits) +
           "&period=" + std::to_string(kTotpStepSeconds);
}

Result<std::vector<std::string>> newRecoveryCodes() {
    std::vector<std::string> codes;
    for (int i = 0; i < kRecoveryCodeCount; ++i) {
        auto bytes = randomBytes(kRecoveryCodeBytes);
        if (!bytes) return std::unexpected(bytes.error());
        std::string text = toLowerAscii(base32Encode(*bytes));
        OPENSSL_cleanse(bytes->data(), bytes->size());
        std::string code;
        for (std::size_t j = 0; j < text.size(); ++j) {
            // Sixteen base32 characters become "abcd-efgh-ijkl-mnop".
            if (j > 0 && j % 4 == 0) code.push_back('-');
            code.push_back(text[j]);
        }
        codes.push_back(std::move(code));
    }
    return codes;
}

std::string recoveryCodeDigest(std::string_view code) {
    std::string normal;
    for (char c : code)
        if (c != '-' && c != ' ') normal.push_back(c);
    normal = toLowerAscii(normal);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(normal.data()), normal.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

}  // namespace twql::auth
