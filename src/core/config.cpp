/*
 * Reads the five settings through settings::get, applying defaults to the two optional ones and
 * checks to the rest. loadConfig returns the first failure in the order database URL, API key, JWT
 * secret, mail directory, and Load turns any failure into a message on standard error and exit
 * status 1.
 */
#include "core/config.h"

#include <array>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "core/name_checks.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/time_format.h"

namespace twql {

namespace {

// Counted after trimming; the 64 hex characters of `openssl rand -hex 32` pass.
constexpr size_t kMinSecretBytes = 32;

// Phrases that sample configurations and tutorials leave in place of a real secret.
constexpr std::array<std::string_view, 5> kPlaceholderSecrets = {
    "changeme",
    "change-me",
    "default-secret",
    "your-secret-key",
    "your-jwt-secret-change-in-production",
};

std::string envValue(std::string_view key) { return settings::get(key); }

}  // namespace

Result<std::string> requireEnv(std::string_view key) {
    std::string v = envValue(key);
    if (v.empty()) return failf("required env var {} is not set", key);
    return v;
}

Result<std::string> requireJWTSecret() {
    // Trimmed first, so a secret of only whitespace counts as unset.
    std::string secret(trimSpace(envValue("JWT_SECRET")));
    if (secret.empty())
        return fail(
            "JWT_SECRET is not set — generate one with `openssl rand -hex 32` and add it to "
            "/etc/tarnwell-quayline/.env");
    // Placeholders are matched whole and case-insensitively before the length check, so "ChangeMe"
    // gets the placeholder message, not the too-short one.
    for (std::string_view placeholder : kPlaceholderSecrets) {
        if (equalFoldAscii(secret, placeholder))
            return failf(
                "JWT_SECRET is set to a placeholder value (\"{}\"). Replace it with a fresh random string from "
                "`openssl rand -hex 32`.",
                placeholder);
    }
    if (secret.size() < kMinSecretBytes)
        return failf("JWT_SECRET is too short ({} chars, need >={}). Generate one with `openssl rand -hex 32`.",
                     secret.size(), kMinSecretBytes);
    return secret;
}

Result<Config> loadConfig() {
    // The file's values stay in the settings: exporting them would hand them (an
    // LD_PRELOAD line, say) to every tool we run as root.
    if (!settings::load(".env")) stderrLine("no .env file, reading environment directly");
    Config cfg;
    auto db = requireEnv("DATABASE_URL");
    if (!db) return std::unexpected(db.error());
    cfg.DatabaseURL = *db;
    cfg.ListenAddr = envValue("LISTEN_ADDR");
    // Unset and empty both take the default.
    if (cfg.ListenAddr.empty()) cfg.ListenAddr = kDefaultListenAddr;
    auto key = requireEnv("API_KEY");
    if (!key) return std::unexpected(key.error());
    cfg.APIKey = *key;
    auto secret = requireJWTSecret();
    if (!secret) return std::unexpected(secret.error());
    cfg.JWTSecret = *secret;
    cfg.MailBaseDir = envValue("MAIL_BASE_DIR");
    if (cfg.MailBaseDir.empty()) cfg.MailBaseDir = kDefaultMailBaseDir;
    // Mail storage paths reach Dovecot's and Postfix's configuration unquoted.
    if (auto plain = validate::plainAbsolutePath(cfg.MailBaseDir); !plain)
        return failWrapped("MAIL_BASE_DIR", plain.error());
    return cfg;
}

Config Load() {
    auto cfg = loadConfig();
    if (!cfg) {
        stderrLine(cfg.error().message);
        std::exit(1);
    }
    return *cfg;
}

}  // namespace twql
