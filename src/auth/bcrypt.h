// bcrypt password hashes (cost 10) through libxcrypt, for the administrator and mailbox
// credentials. Hashing refuses what the library would silently shorten; verifying
// accepts only bcrypt hashes ("$2a$", "$2b$", "$2y$") and never throws or errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::auth {

// bcrypt uses at most this many bytes of a password.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Which bcrypt identifier a new hash carries. Mailbox credentials use "$2a$", the form
// every Dovecot build reads; the administrator's hash uses the current "$2b$".
enum class BcryptVersion { V2a, V2b };

// A fresh "$2b$10$..." hash (or "$2a$10$..."). Error codes: "too_long" (over 72 bytes), "nul_byte" (the
// password holds a NUL byte, which the C interface would cut off), "crypt" (library failure).
Result<std::string> hashPassword(std::string_view password, BcryptVersion version = BcryptVersion::V2b);

// True only when `hash` is a well-formed bcrypt hash of `password`.
bool verifyPassword(std::string_view password, std::string_view hash);

// At most one bcrypt run per CPU at a time; callers beyond that wait. Counted for the
// tests and the benchmark: how many runs so far and the most that ran at once.
struct BcryptStats {
    uint64_t runs = 0;
    int peakConcurrent = 0;
};
BcryptStats bcryptStats();

}  // namespace twql::auth
