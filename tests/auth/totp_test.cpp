// One-time passwords below the endpoints: base32, HOTP/TOTP against the RFCs' vectors
// with the test's clock, the ±1 step window, the key URI and the recovery codes.
#include "auth/totp.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "auth/base32.h"
#include "core/strings.h"

namespace twql::auth {
namespace {

using Time = std::chrono::sys_seconds;

// Turns Unix seconds into the time point the TOTP functions take.
Time at(std::int64_t unixSeconds) {
    return Time{std::chrono::seconds{unixSeconds}};
}

TEST(Base32, EncodesAndDecodesTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    // Each vector must encode exactly and decode back, from upper and from lower case.
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base32Encode(plain), encoded);
        EXPECT_EQ(base32Decode(encoded), plain);
        EXPECT_EQ(base32Decode(toLowerAscii(encoded)), plain);
    }
}

TEST(Base32, RefusesWhatIsNotCanonicalUnpaddedBase32) {
    // Refused are padding, lengths no unpadded text has (1, 3 or 6 characters), unused trailing
    // bits that are not zero (MZ against MY, MZXR against MZXQ), digits outside 2–7, blanks and
    // dashes.
    for (const char* text : {"MY======", "MY=", "M", "MZX", "MZXW6Y", "MZ", "MZXR", "1A", "MZ XQ", "MZ-Q"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base32Decode(text));
    }
}

// RFC 6238 appendix B, the SHA-1 rows: the key is the ASCII text below.
TEST(Totp, Rfc6238Sha1VectorsInEightAndSixDigits) {
    // The HMAC key is these 20 ASCII bytes as they stand.
    const std::string key = "12345678901234567890";
    const struct {
        std::int64_t time;
        const char* eightDigits;
    } vectors[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.time);
        // The step counts 30 s periods since the epoch and is the HOTP counter.
        auto step = static_cast<std::uint64_t>(totpStep(at(v.time)));
        EXPECT_EQ(hotpCode(key, step, 8), v.eightDigits);
        // Six digits are the same number taken modulo 10^6: the last six, zeros kept.
        std::string six = std::string(v.eightDigits).substr(2);
        EXPECT_EQ(hotpCode(key, step, 6), six);
        // matchTotp returns the step the code matched, here the current one.
        EXPECT_EQ(matchTotp(key, six, at(v.time), std::nullopt), static_cast<std::int64_t>(step));
    }
}

TEST(Totp, StepsOfThirtySeconds) {
    EXPECT_EQ(totpStep(at(0)), 0);
    EXPECT_EQ(totpStep(at(29)), 0);
    EXPECT_EQ(totpStep(at(30)), 1);
    EXPECT_EQ(totpStep(at(59)), 1);
    // Division rounds down, so one second before the epoch is step −1, not 0.
    EXPECT_EQ(totpStep(at(-1)), -1);
}

TEST(Totp, WindowIsOneStepEitherSideAndSpentStepsAreRefused) {
    const std::string key = "12345678901234567890";
    const Time now = at(1111111111);  // step 37037037, 1 s into it
    const std::int64_t step = totpStep(now);
    auto codeAt = [&](std::int64_t s) { return hotpCode(key, static_cast<std::uint64_t>(s), 6); };
    struct Case {
        const char* name;
        std::int64_t codeStep;
        std::optional<std::int64_t> last;
        bool accepted;
    } cases[] = {
        {"two steps early", step - 2, std::nullopt, false},
        {"one step early", step - 1, std::nullopt, true},
        {"this step", step, std::nullopt, true},
        {"one step late", step + 1, std::nullopt, true},
        {"two steps late", step + 2, std::nullopt, false},
        {"this step again", step, step, false},
        {"an earlier step after a later one", step - 1, step, false},
        {"the next step after this one", step + 1, step, true},
        {"after the next step", step, step + 1, false},
    };
    // A code matches only within one step either side of now, and only at a step later than the
    // last one used; on a match, the matched step is returned.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto matched = matchTotp(key, codeAt(c.codeStep), now, c.last);
        EXPECT_EQ(matched.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*matched, c.codeStep);
        }
    }
    // Only exactly six digits are tried: empty text, five or seven digits, a trailing blank, a
    // letter or a sign are refused.
    for (std::string bad : {std::string(), std::string("12345"), std::string("1234567"), codeAt(step) + " ",
                            std::string("12a456"), std::string("-12345")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(matchTotp(key, bad, now, std::nullopt));
    }
}

// The label is issuer, colon, account, each percent-encoded with a space as %20; algorithm, digits
// and period are fixed at SHA1, 6 and 30.
TEST(Totp, KeyUriPercentEncodesTheLabelAndIssuer) {
    EXPECT_EQ(otpauthUri("Tarnwell Quayline", "admin@example.org", "JBFHX9CSUMMI2IFV"),
              "otpauth://totp/Tarnwell%20Quayline:admin%40example.org?secret=JBFHX9CSUMMI2IFV"
              "&issuer=Tarnwell%20Quayline&algorithm=SHA1&digits=6&period=30");
    // Colon, slash, question mark and ampersand in the account are encoded, so none of them can
    // split the label or break the query.
    EXPECT_EQ(otpauthUri("I", "a:b/c?d&e", "AA"), "otpauth://totp/I:a%3Ab%2Fc%3Fd%26e?secret=AA&issuer=I&algorithm=SHA1&digits=6&period=30");
}

TEST(Totp, SecretsAndRecoveryCodesAreFreshRandom) {
    auto a = newTotpSecret(), b = newTotpSecret();
    ASSERT_TRUE(a && b);
    // Sizes match the declared constants, and two draws must differ.
    EXPECT_EQ(a->size(), kTotpSecretBytes);
    EXPECT_NE(*a, *b);

    auto codes = newRecoveryCodes();
    ASSERT_TRUE(codes);
    ASSERT_EQ(codes->size(), static_cast<std::size_t>(kRecoveryCodeCount));
    std::set<std::string> distinct(codes->begin(), codes->end());
    EXPECT_EQ(distinct.size(), codes->size());
    // Four groups of four lower-case base32 characters, joined by dashes.
    static const std::regex form("[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}");
    for (const auto& code : *codes) EXPECT_TRUE(std::regex_match(code, form)) << code;
}

TEST(Totp, RecoveryCodeDigestIgnoresCaseBlanksAndDashes) {
    // The digest is 64 characters long. Case, blanks and dashes are dropped before digesting, but
    // a changed letter changes the result.
    std::string digest = recoveryCodeDigest("abcd-efgh-ijkl-mnop");
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(recoveryCodeDigest("ABCDEFGH IJKL-MNOP"), digest);
    EXPECT_NE(recoveryCodeDigest("abcd-efgh-ijkl-mnoq"), digest);
}

}  // namespace
}  // namespace twql::auth
