/*
 * Reads settings from the process environment and writes batches of them into the environment
 * file. persistSettings checks every pair before touching anything, then, under the lock every
 * env-file writer shares, loads the current text, or starts from empty text when the file does not
 * exist, creating its directory with mode 0755. It rewrites each key's line in the given order and
 * replaces the whole file in one step, so a failure at any point leaves the old file as it was.
 */
#include "setup/setup_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/env_file.h"
#include "core/environment.h"
#include "core/host_path.h"
#include "security/state_files.h"

namespace twql::setup {

std::string setting(std::string_view key) { return envGet(key); }

Result<void> persistSettings(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [key, value] : pairs) {
        if (key.empty()) return fail("empty key");
        // Searching key and value joined checks both at once; the explicit length 3 is needed so
        // the NUL byte is part of the search set rather than ending the literal.
        if ((key + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return failf("{}: value may not contain CR, LF or NUL", key);
    }
    // Every writer of the file shares this lock and the one temporary file.
    std::lock_guard lock(envFileMutex());
    std::string text;
    if (auto current = security::readStateFile(kEnvFilePath)) {
        text = std::move(*current);
    } else if (current.error().code == "ENOENT") {
        std::error_code ec;
        auto dir = hostPath(kEnvFilePath).parent_path();
        if (!std::filesystem::is_directory(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            if (ec) return failf("mkdir /etc/tarnwell-quayline: {}", ec.message());
            ::chmod(dir.c_str(), 0755);
        }
    } else {
        return std::unexpected(current.error());
    }
    for (const auto& [key, value] : pairs) {
        auto replaced = replaceEnvLine(text, key, value);
        if (!replaced) return std::unexpected(replaced.error());
        text = std::move(*replaced);
    }
    return security::replaceStateFile(kEnvFilePath, text, 0600, ".env.tmp");
}

}  // namespace twql::setup
