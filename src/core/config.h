// Config: the five settings loaded once at start-up from .env in the working directory
// and the process environment (the environment wins), with their fatal checks. The
// values live in core/settings; the process environment is left as it was.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/stderr_line.h"

namespace twql {

struct Config {
    std::string DatabaseURL;
    std::string ListenAddr;
    std::string APIKey;
    std::string JWTSecret;
    std::string MailBaseDir;
};

inline constexpr std::string_view kDefaultListenAddr = ":8080";
inline constexpr std::string_view kDefaultMailBaseDir = "/var/mail/vhosts";

// Loads the settings from the process environment and .env in the working directory,
// then reads and checks the keys. On a configuration error writes one dated line to
// standard error and exits with status 1.
Config Load();

// The same, returning the fatal message instead of exiting (for tests and Load).
Result<Config> loadConfig();

// The value of a known key from the settings; empty → "required env var KEY is not set".
Result<std::string> requireEnv(std::string_view key);

// JWT_SECRET trimmed and checked against placeholders and the minimum length.
Result<std::string> requireJWTSecret();

}  // namespace twql
