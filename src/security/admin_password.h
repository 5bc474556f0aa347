// Replacing the administrator's password: the new bcrypt hash goes into the ADMIN_HASH
// line of /etc/tarnwell-quayline/.env (through .env.tmp and a rename) and into the
// running process, so the next sign-in uses it without a restart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::security {

inline constexpr size_t kMinAdminPasswordBytes = 8;

// The file text with its first ADMIN_HASH= line (11 bytes or more) replaced by the new
// one, or the line added as a new last element. Lines are split at every LF and joined
// the same way; nothing else changes.
std::string replaceAdminHashLine(std::string_view envText, std::string_view hash);

// Hashes the password (bcrypt, cost 10), rewrites the file and updates the process
// environment. The error text is the operator's answer: "failed to hash password",
// "cannot read env file: <cause>" or "cannot write env file: <cause>". A failure leaves
// the file and the process environment as they were.
Result<void> SetAdminPassword(std::string_view newPassword);

}  // namespace twql::security
