// The environment-file settings the setup wizard and the installer read and write
// (DATABASE_URL, LISTEN_ADDR, MAIL_BASE_DIR, ADMIN_USER, ADMIN_HASH), behind two small
// functions so every access goes one way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace twql::setup {

// The value of key in the process environment ("" when unset).
std::string setting(std::string_view key);

// Writes every pair into /etc/tarnwell-quayline/.env in ONE rewrite (through .env.tmp and
// a rename, mode 0600): either all keys change or none. A key or value holding CR, LF or
// NUL is refused before anything is written. The process environment is not changed.
Result<void> persistSettings(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace twql::setup
