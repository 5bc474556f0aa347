// The process's settings: the known keys of the environment file, taken once at start-up
// from the process environment and the environment file, then changed only through
// persist, which rewrites /etc/tarnwell-quayline/.env first. The process environment is
// never changed after start-up: child processes inherit what the service manager gave us,
// never a value read from the file, and no setenv races libc's or libpq's getenv.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace twql::settings {

// Every key the process reads from its environment or its environment file.
// ADMIN_PASSWORD_CHANGED_AT (Unix seconds) is written with each new ADMIN_HASH: sign-in
// tokens issued up to that second are refused. The ADMIN_TOTP_* keys hold the
// administrator's second factor (security/admin_totp). DNS_CHECK_NAMESERVER ("IPv4[:port]")
// is the one server the published-records check asks instead of those of /etc/resolv.conf.
inline constexpr std::array<std::string_view, 15> kKnownKeys = {
    "DATABASE_URL",  "LISTEN_ADDR", "API_KEY",    "JWT_SECRET", "MAIL_BASE_DIR",
    "ADMIN_USER",    "ADMIN_HASH",  "LOG_FORMAT", "ADMIN_PASSWORD_CHANGED_AT",
    "HTTP_MAX_CONNECTIONS_PER_ADDRESS",
    "ADMIN_TOTP_SECRET", "ADMIN_TOTP_PENDING", "ADMIN_TOTP_RECOVERY", "ADMIN_TOTP_LAST_STEP",
    "DNS_CHECK_NAMESERVER",
};

bool isKnownKey(std::string_view key);

// Start-up, on the main thread before any other thread runs. Each known key comes from the
// process environment when it is set there (even to an empty value), otherwise from the
// first line of that key in the environment file at envFileRealPath (an already mapped
// path). LOG_FORMAT comes from the process environment only. When the file cannot be read
// or parsed, nothing of it is taken and its error is returned (start-up logs it and goes
// on). Calling it again replaces every value.
Result<void> load(const std::string& envFileRealPath);

// The current value of a known key; empty when it is not set (or the key is not known).
std::string get(std::string_view key);

// Sets the pairs in /etc/tarnwell-quayline/.env with one rewrite of the file (a temporary
// file beside it, mode 0600, then a rename; the directory is made 0755 when missing),
// then in the settings. Keys are recognised as the reader recognises them ("KEY=v",
// " KEY = v", "export KEY=v"): the first line of each key is replaced by "KEY=value" and
// later lines of that key are dropped; a key without a line is appended. Every other line
// stays as it is, and the file ends with one LF. A value holding CR, LF or NUL is refused
// (the error names the key), as is an empty, malformed or repeated key; a refusal or a
// failed write leaves the file and the settings unchanged. Concurrent calls are serialised.
// Only settings (kKnownKeys) change in memory; other keys are written to the file only.
//
// The error's code is "read" when the existing file could not be read (or, with
// fileMustExist, does not exist) and "write" when the new file could not be written, so a
// caller can word its answer; refusals of a key or value carry no code.
struct PersistOptions {
    bool fileMustExist = false;
};
Result<void> persist(const std::vector<std::pair<std::string, std::string>>& pairs, PersistOptions options = {});

// Tests only: replaces every value in memory (keys not given become unset); no file.
void replaceForTest(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace twql::settings
