/*
 * Tests hashPassword and verifyPassword. A hash carries its version prefix and cost 10, is 60
 * characters long, and gets a fresh salt each time. Passwords of more than 72 bytes are refused
 * with "too_long", and embedded NULs with "nul_byte". UTF-8 passwords round-trip. The "$2a$",
 * "$2b$" and "$2y$" prefixes verify, while malformed hashes or hashes of other schemes never
 * match.
 */
#include "auth/bcrypt.h"

#include <string>

#include <gtest/gtest.h>

namespace twql::auth {
namespace {

TEST(BcryptTest, VersionTwoAHashForMailboxes) {
    auto hash = hashPassword("correct horse", BcryptVersion::V2a);
    ASSERT_TRUE(hash) << hash.error().message;
    // The 60 characters are the 7-character "$2a$10$" prefix, a 22-character salt and a
    // 31-character checksum.
    EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(verifyPassword("correct horse", *hash));
    EXPECT_FALSE(verifyPassword("correct horsE", *hash));
}

TEST(BcryptTest, HashIsCost10BcryptAndVerifies) {
    auto hash = hashPassword("correct horse");
    ASSERT_TRUE(hash) << hash.error().message;
    EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(verifyPassword("correct horse", *hash));
    EXPECT_FALSE(verifyPassword("correct horsE", *hash));
    EXPECT_FALSE(verifyPassword("correct hors", *hash));
    EXPECT_FALSE(verifyPassword("", *hash));

    auto again = hashPassword("correct horse");
    ASSERT_TRUE(again);
    // Equal hashes would mean a reused salt.
    EXPECT_NE(*hash, *again) << "each hash needs a fresh salt";
}

TEST(BcryptTest, LengthLimitIs72Bytes) {
    std::string longest(72, 'p');
    auto hash = hashPassword(longest);
    ASSERT_TRUE(hash) << hash.error().message;
    EXPECT_TRUE(verifyPassword(longest, *hash));
    // Dropping one byte fails, so all 72 bytes take part in the hash.
    EXPECT_FALSE(verifyPassword(std::string(71, 'p'), *hash));

    // At 73 bytes hashing is refused instead of silently using only the first 72.
    auto tooLong = hashPassword(std::string(73, 'p'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code, "too_long");
}

TEST(BcryptTest, NulBytesAreNotCutOffSilently) {
    auto refused = hashPassword(std::string("abc\0def", 7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "nul_byte");

    auto hash = hashPassword("abc");
    ASSERT_TRUE(hash);
    // Verification does not stop at the NUL either, so "abc\0def" does not match a hash of "abc".
    EXPECT_FALSE(verifyPassword(std::string("abc\0def", 7), *hash));
}

TEST(BcryptTest, NonAsciiPasswordRoundTrips) {
    // Non-ASCII text is hashed as its UTF-8 bytes, 17 here, well under the limit.
    auto hash = hashPassword("pässwörd-密码");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verifyPassword("pässwörd-密码", *hash));
    EXPECT_FALSE(verifyPassword("passwort-密码", *hash));
}

// Hashes of "secret" and "rasmuslerdorf" in every bcrypt variant we accept; the "$2y$"
// one comes from another implementation.
TEST(BcryptTest, AcceptsAllBcryptPrefixes) {
    struct Case {
        const char* password;
        const char* hash;
    };
    // The "$2b$" and "$2a$" strings share salt and checksum, and both must verify "secret".
    const Case cases[] = {
        {"secret", "$2b$10$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u"},
        {"secret", "$2a$10$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u"},
        {"rasmuslerdorf", "$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_TRUE(verifyPassword(c.password, c.hash));
        EXPECT_FALSE(verifyPassword("wrong", c.hash));
    }
}

TEST(BcryptTest, UnparsableOrForeignHashesNeverMatch) {
    const std::string good = "$2b$10$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u";
    // Each entry must fail for both passwords; the "$2x$" entry fails even for "x", the password
    // it was made from.
    const std::string hashes[] = {
        "",
        "garbage",
        "secret",
        "$2b$",
        "$2b$10$",
        "$2b$10$abcdefghijklmnopqrstuu",               // setting only, no checksum
        good.substr(0, 59),                              // truncated
        good + "x",                                      // trailing byte
        good + std::string(1, '\0'),                     // trailing NUL
        "$2b$99$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u",   // cost out of range
        "$2b$10$!!!!!!!!!!!!!!!!!!!!!!qflPDzB6gcMhKa1rZqKiun2YGL5sa2u",   // salt not in the alphabet
        "$2x$10$abcdefghijklmnopqrstuu4T826PRnz0Hu6YlprUuxkZxOOj5Fw5S",   // buggy variant, hash of "x"
        "abNANd1rDfiNc",                                                   // DES crypt of "secret"
        "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1",
        "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$GmcwIgvdUC9qLWcKCi6gklUa1dM3ziD43YxYNURLKy0",
        "{BLF-CRYPT}" + good,                                              // mailbox form, not a bare hash
    };
    for (const auto& hash : hashes) {
        SCOPED_TRACE(hash);
        EXPECT_FALSE(verifyPassword("secret", hash));
        EXPECT_FALSE(verifyPassword("x", hash));
    }
}

}  // namespace
}  // namespace twql::auth
