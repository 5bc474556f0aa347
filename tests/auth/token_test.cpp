/*
 * Checks JWT issuance and validation against a fixed instant. GenerateToken and ValidateToken get
 * kNow passed in, while craft signs any header and payload text with OpenSSL's HMAC, building
 * tokens as another issuer would. The secret is process-wide state set through SetJWTSecret, so
 * the fixture sets it before each test, and a test that changes it sets it back. Later groups
 * cover the password-change cutoff read from settings, signing out through revokeToken, the
 * bounded RevokedTokens set, and the base64url codec's refusal of non-canonical text.
 */
#include "auth/token.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/base64url.h"
#include "auth/revoked_tokens.h"
#include "core/settings.h"

namespace twql::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using Clock = std::chrono::system_clock;

// Used by the fixture and by craft, so a crafted token verifies unless a test signs it with
// another secret.
const std::string kSecret = "0123456789abcdef0123456789abcdef-test";
// A token issued at this instant expires at 1700086400, 24 hours later.
const sys_seconds kNowSeconds{1'700'000'000s};
const Clock::time_point kNow = kNowSeconds;

// Floors to whole seconds, as iat and exp do: kNow + 750 ms gives 1700000000.
long long epoch(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// Builds a token the way another issuer would: any header, any payload, any key.
std::string craft(const std::string& header, const std::string& payload, const EVP_MD* md = EVP_sha256(),
                  const std::string& secret = kSecret) {
    // The HMAC covers the two encoded parts joined by a dot. With the defaults the result equals
    // an issued token byte for byte, as the first test checks.
    std::string input = base64UrlEncode(header) + "." + base64UrlEncode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return input + "." + base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// For HS256 this is the exact header text GenerateToken writes.
std::string header(const std::string& alg) { return R"({"alg":")" + alg + R"(","typ":"JWT"})"; }

// Carries exp but no iat, which decides the case where a password-change cutoff is set.
std::string payloadExpiring(Clock::time_point exp) {
    return R"({"username":"admin","exp":)" + std::to_string(epoch(exp)) + "}";
}

class TokenTest : public ::testing::Test {
protected:
    // The secret is shared by the whole process, so each test starts from kSecret whatever an
    // earlier test left.
    void SetUp() override { SetJWTSecret(kSecret); }
};

TEST_F(TokenTest, IssuedTokenHasTheDocumentedForm) {
    // Issued 750 ms into the second: iat floors to 1700000000, and exp is 86400 s after it.
    auto token = GenerateToken("admin", kNow + 750ms);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->find('='), std::string::npos);

    auto dot1 = token->find('.');
    auto dot2 = token->find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos);
    EXPECT_EQ(base64UrlDecode(token->substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(base64UrlDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"username":"admin","exp":1700086400,"iat":1700000000})");
    auto signature = base64UrlDecode(token->substr(dot2 + 1));
    ASSERT_TRUE(signature);
    // 32 bytes is the size of an HMAC-SHA-256.
    EXPECT_EQ(signature->size(), 32u);
    // Comparing whole texts also fixes the claim order username, exp, iat and the compact JSON.
    EXPECT_EQ(*token, craft(R"({"alg":"HS256","typ":"JWT"})", R"({"username":"admin","exp":1700086400,"iat":1700000000})"));
}

TEST_F(TokenTest, ValidTokenGivesItsClaims) {
    // A quote and a non-ASCII letter check that JSON escaping round-trips the name.
    auto token = GenerateToken("Admin \"root\" ü", kNow);
    ASSERT_TRUE(token);
    auto claims = ValidateToken(*token, kNow);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(claims->Username, "Admin \"root\" ü");
    EXPECT_EQ(claims->IssuedAt, kNowSeconds);
    EXPECT_EQ(claims->ExpiresAt, kNowSeconds + 24h);
    EXPECT_FALSE(claims->NotBefore);
    EXPECT_FALSE(claims->Issuer);
    EXPECT_TRUE(claims->Audience.empty());
}

TEST_F(TokenTest, RegisteredClaimsAreDecoded) {
    // This payload has no exp and an nbf long past, and both are accepted; aud given as a list
    // stays a list.
    auto claims = ValidateToken(craft(header("HS256"), R"({"username":"a","iss":"i","sub":"s","aud":["x","y"],"jti":"j","nbf":5})"), kNow);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(claims->Issuer, "i");
    EXPECT_EQ(claims->Subject, "s");
    EXPECT_EQ(claims->Audience, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(claims->ID, "j");
    EXPECT_EQ(claims->NotBefore, sys_seconds{5s});

    // A single aud string is decoded as a one-element list.
    auto single = ValidateToken(craft(header("HS256"), R"({"aud":"x"})"), kNow);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->Audience, std::vector<std::string>{"x"});
}

TEST_F(TokenTest, AcceptanceTable) {
    struct Case {
        std::string name;
        std::string token;
        bool accepted;
    };
    const std::string valid = *GenerateToken("admin", kNow);
    const std::string validPayload = payloadExpiring(kNow + 1h);
    // Swaps the username for root but keeps the original header and signature, so only the
    // signature check can refuse it.
    const std::string tamperedPayload = [&] {
        auto dot1 = valid.find('.');
        auto dot2 = valid.find('.', dot1 + 1);
        return valid.substr(0, dot1 + 1) + base64UrlEncode(R"({"username":"root","exp":1700086400,"iat":1700000000})") +
               valid.substr(dot2);
    }();
    // Keeps its leading dot; the alphabet case drops the dot and two characters with substr(3) and
    // puts +/ in their place.
    const std::string hs256Signature = valid.substr(valid.rfind('.'));
    // Header and payload of an alg none token; the case adds only a dot, so the signature is
    // empty.
    const std::string noneInput = base64UrlEncode(header("none")) + "." + base64UrlEncode(validPayload);

    // exp must lie strictly after the given time and nbf at or before it, with fractions kept. A
    // future iat is not refused. alg must be exactly HS256, HS384 or HS512 and match the digest
    // used. The text must be three unpadded base64url parts with nothing around them, and it must
    // decode to JSON objects in valid UTF-8 whose claims have the right types. Example: kNow − 24
    // h − 300 ms floors iat to 1699913599, so exp is 1699999999, one second before now.
    const std::vector<Case> cases = {
        {"freshly issued", valid, true},
        {"issued 23 hours ago", *GenerateToken("admin", kNow - 23h), true},
        {"issued 24 hours ago less a second", *GenerateToken("admin", kNow - 24h + 1s), true},
        {"issued exactly 24 hours ago", *GenerateToken("admin", kNow - 24h), false},
        {"issued 24 hours ago, now a fraction later", *GenerateToken("admin", kNow - 24h - 300ms), false},
        {"expires in one second", craft(header("HS256"), payloadExpiring(kNow + 1s)), true},
        {"expires now", craft(header("HS256"), payloadExpiring(kNow)), false},
        {"expired by one second", craft(header("HS256"), payloadExpiring(kNow - 1s)), false},
        {"no exp at all", craft(header("HS256"), R"({"username":"admin"})"), true},
        {"exp null", craft(header("HS256"), R"({"username":"admin","exp":null})"), true},
        {"fractional exp half a second ahead", craft(header("HS256"), R"({"exp":1700000000.5})"), true},
        {"fractional exp half a second past", craft(header("HS256"), R"({"exp":1699999999.5})"), false},
        {"iat in the future is not checked", craft(header("HS256"), R"({"exp":1700003600,"iat":1800000000})"), true},
        {"nbf one second in the future", craft(header("HS256"), R"({"exp":1700003600,"nbf":1700000001})"), false},
        {"nbf now", craft(header("HS256"), R"({"exp":1700003600,"nbf":1700000000})"), true},
        {"nbf fraction in the future", craft(header("HS256"), R"({"exp":1700003600,"nbf":1700000000.2})"), false},
        {"nbf fraction in the past", craft(header("HS256"), R"({"exp":1700003600,"nbf":1699999999.8})"), true},
        {"tampered payload", tamperedPayload, false},
        {"signed with another secret", craft(header("HS256"), validPayload, EVP_sha256(), kSecret + "x"), false},
        {"HS384", craft(header("HS384"), validPayload, EVP_sha384()), true},
        {"HS512", craft(header("HS512"), validPayload, EVP_sha512()), true},
        {"HS512 header with HS256 signature", craft(header("HS512"), validPayload, EVP_sha256()), false},
        {"HS256 header with HS512 signature", craft(header("HS256"), validPayload, EVP_sha512()), false},
        {"no typ", craft(R"({"alg":"HS256"})", validPayload), true},
        {"alg none, no signature", noneInput + ".", false},
        {"alg none, HMAC signature", craft(header("none"), validPayload), false},
        {"alg lower case", craft(header("hs256"), validPayload), false},
        {"RS256 with HMAC signature under the secret", craft(header("RS256"), validPayload), false},
        {"ES256", craft(header("ES256"), validPayload), false},
        {"alg missing", craft(R"({"typ":"JWT"})", validPayload), false},
        {"alg not a string", craft(R"({"alg":["HS256"]})", validPayload), false},
        {"empty text", "", false},
        {"one part", "abc", false},
        {"two parts", valid.substr(0, valid.rfind('.')), false},
        {"four parts", valid + ".", false},
        {"two dots only", "..", false},
        {"signature missing", valid.substr(0, valid.rfind('.') + 1), false},
        {"signature one byte short", valid.substr(0, valid.size() - 2), false},
        {"padded signature", valid + "=", false},
        {"standard base64 alphabet", valid.substr(0, valid.rfind('.')) + "+/" + hs256Signature.substr(3), false},
        {"space inside", " " + valid, false},
        {"newline at the end", valid + "\n", false},
        {"header not base64", "!!!." + valid.substr(valid.find('.') + 1), false},
        {"header is a list", craft("[\"HS256\"]", validPayload), false},
        {"header not JSON", craft("alg=HS256", validPayload), false},
        {"payload a string", craft(header("HS256"), "\"admin\""), false},
        {"payload not JSON", craft(header("HS256"), "{username:admin}"), false},
        {"payload with trailing bytes", craft(header("HS256"), validPayload + "x"), false},
        {"payload not UTF-8", craft(header("HS256"), "{\"username\":\"\xff\"}"), false},
        {"exp a string", craft(header("HS256"), R"({"exp":"1800000000"})"), false},
        {"exp a boolean", craft(header("HS256"), R"({"exp":true})"), false},
        {"exp huge", craft(header("HS256"), R"({"exp":1e300})"), false},
        {"exp beyond 64 bits", craft(header("HS256"), R"({"exp":18446744073709551615})"), false},
        {"nbf a string", craft(header("HS256"), R"({"exp":1700003600,"nbf":"0"})"), false},
        {"iat a list", craft(header("HS256"), R"({"exp":1700003600,"iat":[1]})"), false},
        {"username a number", craft(header("HS256"), R"({"username":7,"exp":1700003600})"), false},
        {"aud a number", craft(header("HS256"), R"({"exp":1700003600,"aud":1})"), false},
        {"aud list with a number", craft(header("HS256"), R"({"exp":1700003600,"aud":["a",1]})"), false},
        {"iss an object", craft(header("HS256"), R"({"exp":1700003600,"iss":{}})"), false},
    };
    // The trace names the failing case; the message gives the validator's reason or says the token
    // was accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ValidateToken(c.token, kNow);
        EXPECT_EQ(result.has_value(), c.accepted) << (result ? std::string("accepted") : result.error().message);
    }
}

TEST_F(TokenTest, ExpiryIsJudgedAgainstTheGivenTimeWithoutLeeway) {
    auto token = GenerateToken("admin", kNow);
    ASSERT_TRUE(token);
    // Expiry is kNow + 24 h: one nanosecond earlier passes and the exact instant fails, so there
    // is no leeway and sub-second time counts.
    EXPECT_TRUE(ValidateToken(*token, kNow + 24h - 1ns));
    EXPECT_FALSE(ValidateToken(*token, kNow + 24h));
    EXPECT_FALSE(ValidateToken(*token, kNow + 48h));
}

TEST_F(TokenTest, RealClockOverloadsAgree) {
    auto token = GenerateToken("admin");
    ASSERT_TRUE(token);
    auto claims = ValidateToken(*token);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(claims->Username, "admin");
    // These overloads read the system clock, and a token issued 25 hours back has already expired.
    EXPECT_FALSE(ValidateToken(*GenerateToken("admin", Clock::now() - 25h)));
}

TEST_F(TokenTest, AnotherSecretInvalidatesIssuedTokens) {
    auto token = GenerateToken("admin", kNow);
    ASSERT_TRUE(token);
    // Validation uses the secret current at the call, so rotating refuses the token and restoring
    // accepts it again.
    SetJWTSecret(kSecret + "-rotated");
    EXPECT_FALSE(ValidateToken(*token, kNow));
    SetJWTSecret(kSecret);
    EXPECT_TRUE(ValidateToken(*token, kNow));
}

TEST(TokenDeathTest, EmptySecretEndsTheProcess) {
    // Setting an empty secret ends the process, and the death test matches this message.
    EXPECT_DEATH(SetJWTSecret(""), "jwt secret must not be empty");
}

TEST(Base64UrlTest, RoundTripsEveryRemainderLength) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        // Forty lengths cover every remainder modulo 3, so each case that standard base64 would
        // pad appears.
        bytes.push_back(static_cast<char>(i * 37 + 250));
        auto text = base64UrlEncode(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64UrlDecode(text), bytes);
    }
    EXPECT_EQ(base64UrlEncode(""), "");
    EXPECT_EQ(base64UrlDecode(""), "");
    // These two bytes encode to the two characters where base64url differs from standard base64.
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64UrlTest, RejectsNonCanonicalText) {
    // Refused are padding, a length of one modulo 4, unused trailing bits that are not zero ("QR"
    // against "QQ"), + and /, whitespace and dots.
    for (const char* text : {"QQ==", "QQ=", "Q", "QR", "+/8", "-_8=", "a b", "QUJD\n", "QUJD."}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64UrlDecode(text));
    }
    EXPECT_EQ(base64UrlDecode("QQ"), "A");
}

}  // namespace
}  // namespace twql::auth

namespace twql::auth {
namespace {

class TokenAfterPasswordChange : public TokenTest {
protected:
    // Clears the settings a test stored, among them the password-change time; TokenTest's SetUp
    // still sets the secret.
    void TearDown() override { settings::replaceForTest({}); }
};

// A password change refuses every token issued up to its second, across restarts (the
// time is a setting kept with the hash); a token made within that second carries the next.
TEST_F(TokenAfterPasswordChange, TokensIssuedUpToTheChangeAreRefused) {
    auto before = GenerateToken("admin", kNow - 1h);
    auto sameSecondBefore = GenerateToken("admin", kNow + 200ms);
    ASSERT_TRUE(before && sameSecondBefore);
    // Records the change at kNow's second, 1700000000.
    settings::replaceForTest({{std::string(kPasswordChangedAtKey), std::to_string(epoch(kNow))}});
    // Made after the change but in the same second, this token gets iat 1700000001, one second
    // past the change, so the cutoff spares it.
    auto sameSecondAfter = GenerateToken("admin", kNow + 700ms);
    auto later = GenerateToken("admin", kNow + 2s);
    ASSERT_TRUE(sameSecondAfter && later);

    // At kNow + 800 ms the first two tokens carry iat at or before the change and are refused.
    const auto at = kNow + 800ms;
    EXPECT_FALSE(ValidateToken(*before, at));
    EXPECT_FALSE(ValidateToken(*sameSecondBefore, at));
    // Accepted although its iat is 200 ms later than the check time, since iat is not compared
    // with now.
    auto fresh = ValidateToken(*sameSecondAfter, at);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->IssuedAt, NumericDate{kNowSeconds + 1s});
    EXPECT_TRUE(ValidateToken(*later, kNow + 3s));
    // A foreign token without iat cannot show it came after the change.
    EXPECT_FALSE(ValidateToken(craft(header("HS256"), payloadExpiring(kNow + 1h)), at));

    // A value that is no number of seconds is ignored rather than locking everyone out.
    settings::replaceForTest({{std::string(kPasswordChangedAtKey), "yesterday"}});
    EXPECT_TRUE(ValidateToken(*before, at));
}

TEST_F(TokenAfterPasswordChange, SignedOutTokenIsRefusedOthersStay) {
    // Names of their own: the signed-out set lives as long as the process.
    auto first = GenerateToken("signed-out", kNow);
    auto second = GenerateToken("still-in", kNow + 1s);
    ASSERT_TRUE(first && second);
    // Signing out judges the token at the given time; at kNow + 2 s it is still valid, so revoking
    // succeeds.
    ASSERT_TRUE(revokeToken(*first, kNow + 2s));
    EXPECT_FALSE(ValidateToken(*first, kNow + 3s));
    EXPECT_TRUE(ValidateToken(*second, kNow + 3s));
    // Only a valid token can be signed out; a refused one changes nothing.
    EXPECT_FALSE(revokeToken("not.a.token", kNow));
    // This token expires at kNow + 1 s + 24 h, so by kNow + 25 h it has expired and revoking it
    // fails.
    EXPECT_FALSE(revokeToken(*second, kNow + 25h));
    EXPECT_TRUE(ValidateToken(*second, kNow + 3s));
}

}  // namespace
}  // namespace twql::auth

namespace twql::auth {
namespace {

// Full of live entries, the set turns into a cutoff: everything issued up to then is
// refused, nothing signed out comes back, and the memory stays bounded.
TEST(RevokedTokensTest, FullSetBecomesACutoffAndNeverForgetsARevocation) {
    using std::chrono::seconds;
    // revoke takes the token text, its iat, its expiry and the current time; isRevoked takes the
    // text and an iat that may be absent.
    RevokedTokens revoked;
    const RevokedTokens::TimePoint now{seconds{1'700'000'000}};
    const auto expiry = now + std::chrono::hours(1);
    for (std::size_t i = 0; i < RevokedTokens::kMaxEntries; ++i)
        revoked.revoke("token-" + std::to_string(i), now - seconds{10}, expiry, now);
    EXPECT_EQ(revoked.size(), RevokedTokens::kMaxEntries);
    EXPECT_TRUE(revoked.isRevoked("token-7", now - seconds{10}));
    EXPECT_FALSE(revoked.isRevoked("other", now - seconds{10}));

    // With no entry expired, one more revocation empties the set and leaves a cutoff: any token
    // issued at now − 5 s, or with no iat, is refused, but one issued at now + 1 s is not.
    revoked.revoke("one-more", now - seconds{5}, expiry, now);
    EXPECT_EQ(revoked.size(), 0u);
    for (const char* token : {"token-7", "one-more", "other"})
        EXPECT_TRUE(revoked.isRevoked(token, now - seconds{5})) << token;
    EXPECT_TRUE(revoked.isRevoked("no-iat", std::nullopt));
    EXPECT_FALSE(revoked.isRevoked("issued-later", now + seconds{1}));

    // Expired entries make room before any cutoff is needed.
    RevokedTokens expiring;
    for (std::size_t i = 0; i < RevokedTokens::kMaxEntries; ++i)
        expiring.revoke("token-" + std::to_string(i), now - seconds{10}, now + seconds{1}, now);
    // At now + 2 s every earlier entry has expired and is dropped, which leaves this one and no
    // cutoff.
    expiring.revoke("late", now, expiry, now + seconds{2});
    EXPECT_EQ(expiring.size(), 1u);
    EXPECT_FALSE(expiring.isRevoked("unrelated", now - seconds{10}));
    EXPECT_TRUE(expiring.isRevoked("late", now));
}

}  // namespace
}  // namespace twql::auth
