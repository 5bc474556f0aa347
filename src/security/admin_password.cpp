#include "security/admin_password.h"

#include <mutex>
#include <vector>

#include "auth/bcrypt.h"
#include "core/env_file.h"
#include "core/environment.h"
#include "security/state_files.h"

namespace twql::security {

namespace {

constexpr std::string_view kHashPrefix = "ADMIN_HASH=";


}  // namespace

std::string replaceAdminHashLine(std::string_view envText, std::string_view hash) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t nl = envText.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(envText.substr(start));
            break;
        }
        lines.push_back(envText.substr(start, nl - start));
        start = nl + 1;
    }
    std::string replacement = std::string(kHashPrefix) + std::string(hash);
    bool replaced = false;
    for (auto& line : lines) {
        if (line.size() >= kHashPrefix.size() && line.starts_with(kHashPrefix)) {
            line = replacement;
            replaced = true;
            break;
        }
    }
    if (!replaced) lines.push_back(replacement);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

Result<void> SetAdminPassword(std::string_view newPassword) {
    auto hash = auth::hashPassword(newPassword);
    if (!hash) return fail("failed to hash password");

    // The setup wizard writes the same file through the same .env.tmp: one lock for both.
    std::lock_guard lock(envFileMutex());
    auto text = readStateFile(kEnvFilePath);
    if (!text) return failf("cannot read env file: {}", text.error().message);
    if (auto written = replaceStateFile(kEnvFilePath, replaceAdminHashLine(*text, *hash), 0600, ".env.tmp");
        !written)
        return failf("cannot write env file: {}", written.error().message);

    envSet("ADMIN_HASH", *hash);
    // Other keys edited by hand come in with the file's values; a file the loader cannot
    // parse leaves them as they are.
    [[maybe_unused]] auto reloaded = reloadEnvFile();
    // A later duplicate ADMIN_HASH= line would win the reload, yet the first line is the
    // one start-up keeps: the hash just written is the one in force either way.
    envSet("ADMIN_HASH", *hash);
    return {};
}

}  // namespace twql::security
