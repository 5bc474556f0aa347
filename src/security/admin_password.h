// Replacing the administrator's password: the new bcrypt hash goes into the ADMIN_HASH
// line of /etc/tarnwell-quayline/.env through the one writer of that file
// (settings::persist), which also brings the running process up to date, so the next
// sign-in uses it without a restart.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace twql::security {

inline constexpr size_t kMinAdminPasswordBytes = 8;

// Hashes the password (bcrypt, cost 10), rewrites the file and updates the settings. The
// error text is the operator's answer: "failed to hash password", "cannot read env file:
// <cause>" or "cannot write env file: <cause>". A failure leaves the file and the settings
// as they were.
Result<void> setAdminPassword(std::string_view newPassword);

}  // namespace twql::security
