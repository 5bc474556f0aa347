// The webmail configuration file on disk: existence and unit state for the status
// endpoint, reading, the atomic replacement, and the session secrets a save writes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "webmail/webmail_config.h"

namespace twql::webmail {

inline constexpr std::string_view kWebmailConfigPath = "/etc/tarnwell-webmail/config.yaml";

struct WebmailStatus {
    bool Installed = false;
    std::string State;  // "not-installed", "inactive" or systemctl's word
    bool Running = false;
};

// Installed means the file exists; the state comes from `systemctl is-active tarnwell-webmail`.
WebmailStatus getWebmailStatus();

Result<std::string> readConfigText();
// Replaces the file whole through a rename, so a crash never leaves half a file; an
// existing file keeps its mode and owner, a new one gets 0640. The directory is never
// created: without it the write fails.
Result<void> writeConfigText(std::string_view text);

// 16 bytes of the system's cryptographic random source as 32 lowercase hex characters.
Result<std::string> newSessionSecret();

// True when the secret must not be written as it is: empty or the placeholder phrase.
bool needsFreshSecret(std::string_view secret);

// Replace: the body's values, with the current file's secret when the body has none; an
// empty or placeholder secret is replaced by a fresh random one. Errors are the write's.
Result<void> saveWebmailConfig(WebmailConfig body);

// A new random secret written with the file's other settings as parsed. Error codes:
// kNoConfigFile (read failed), kRandomFailed.
Result<void> regenerateSessionSecret();

inline constexpr std::string_view kNoConfigFile = "no_config_file";
inline constexpr std::string_view kRandomFailed = "random_failed";

}  // namespace twql::webmail
