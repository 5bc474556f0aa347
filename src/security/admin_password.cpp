#include "security/admin_password.h"

#include <chrono>
#include <string>

#include "auth/bcrypt.h"
#include "auth/token.h"
#include "core/settings.h"

namespace twql::security {

Result<void> setAdminPassword(std::string_view newPassword) {
    auto hash = auth::hashPassword(newPassword);
    if (!hash) return fail("failed to hash password");

    // The one writer of the file: it recognises "ADMIN_HASH = …" and "export ADMIN_HASH=…"
    // as the reader does and drops later duplicates, so the hash written here is the one
    // the next start-up reads; the settings take it at once.
    // The change's second goes with the hash, so tokens issued before it stay refused
    // across restarts.
    auto changedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto written = settings::persist(
        {{"ADMIN_HASH", *hash}, {std::string(auth::kPasswordChangedAtKey), std::to_string(changedAt.time_since_epoch().count())}},
        {.fileMustExist = true});
    if (!written) {
        if (written.error().code == "read") return failf("cannot read env file: {}", written.error().message);
        return failf("cannot write env file: {}", written.error().message);
    }
    return {};
}

}  // namespace twql::security
