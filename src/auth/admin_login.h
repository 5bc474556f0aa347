// The one administrator's credential check. ADMIN_USER and ADMIN_HASH are read from the
// settings (core/settings) at every call, so a new administrator or password (setup wizard,
// password change) is effective at once without a restart.
#pragma once

#include <string_view>

namespace twql::auth {

// True only when an administrator is defined, `username` equals ADMIN_USER byte for byte
// and `password` matches the bcrypt hash ADMIN_HASH. An unparsable hash gives false.
bool ValidateAdminLogin(std::string_view username, std::string_view password);

}  // namespace twql::auth
