/*
 * Works with the webmail configuration file on disk and with the systemd unit's state. Reads go
 * through hostPath. Both saveWebmailConfig and regenerateSessionSecret end in marshalWebmailConfig
 * followed by writeConfigText. A save reads the current file only when the body carries no secret.
 * Secrets come from OpenSSL's RAND_bytes.
 */
#include "webmail/webmail_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/process.h"
#include "core/strings.h"
#include "ops/service_control.h"

namespace twql::webmail {

namespace {
constexpr mode_t kConfigMode = 0640;
}  // namespace

WebmailStatus getWebmailStatus() {
    struct stat st {};
    // Any stat failure, including one caused by permissions, is reported as not installed.
    if (::stat(hostPath(kWebmailConfigPath).c_str(), &st) != 0) return {false, "not-installed", false};
    WebmailStatus status;
    status.Installed = true;
    auto out = runOutput({"systemctl", "is-active", std::string(ops::kUnitWebmail)}, OutputMode::StdoutOnly);
    // When runOutput returns an error, the state is reported as "inactive".
    status.State = out ? std::string(trimSpace(*out)) : "inactive";
    status.Running = status.State == "active";
    return status;
}

Result<std::string> readConfigText() {
    std::ifstream in(hostPath(kWebmailConfigPath), std::ios::binary);
    if (!in) return failf("open {}: {}", kWebmailConfigPath, errnoText(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return failf("read {}: {}", kWebmailConfigPath, errnoText(errno));
    return text.str();
}

Result<void> writeConfigText(std::string_view text) {
    WriteOptions options;
    options.mode = kConfigMode;
    options.keepExistingOwnerAndMode = true;
    options.createParents = false;
    return writeFileAtomic(kWebmailConfigPath, text, options);
}

Result<std::string> newSessionSecret() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("random generation failed", std::string(kRandomFailed));
    std::string hex;
    // Two lowercase hex characters per byte: 16 bytes give 32 characters.
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool needsFreshSecret(std::string_view secret) { return secret.empty() || secret == kSessionSecretPlaceholder; }

Result<void> saveWebmailConfig(WebmailConfig body) {
    if (body.Server.SessionSecret.empty()) {
        // Kept from the current file; an unreadable file leaves it empty (made fresh below).
        if (auto current = readConfigText()) body.Server.SessionSecret = parseWebmailConfig(*current).Server.SessionSecret;
    }
    if (needsFreshSecret(body.Server.SessionSecret)) {
        auto secret = newSessionSecret();
        if (!secret) return std::unexpected(secret.error());
        body.Server.SessionSecret = std::move(*secret);
    }
    return writeConfigText(marshalWebmailConfig(body));
}

Result<void> regenerateSessionSecret() {
    auto current = readConfigText();
    if (!current) return fail("config file not found", std::string(kNoConfigFile));
    // Parsing never fails, so the file is rewritten with defaults for anything it lacked. Its
    // comments and unknown lines are not kept.
    WebmailConfig cfg = parseWebmailConfig(*current);
    auto secret = newSessionSecret();
    if (!secret) return std::unexpected(secret.error());
    cfg.Server.SessionSecret = std::move(*secret);
    return writeConfigText(marshalWebmailConfig(cfg));
}

}  // namespace twql::webmail
