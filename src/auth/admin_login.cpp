#include "auth/admin_login.h"

#include <string>

#include "auth/bcrypt.h"
#include "core/settings.h"

namespace twql::auth {

namespace {

// A cost-10 hash of a random password nobody knows; only its cost matters.
constexpr std::string_view kDummyAdminHash = "$2b$10$1KH/EuZubxoofL2Vly2SyeEWKPtdYCgT1PfvpVdOqafwu0RyIdG2K";

}  // namespace

bool ValidateAdminLogin(std::string_view username, std::string_view password) {
    std::string adminUser = settings::get("ADMIN_USER");
    std::string adminHash = settings::get("ADMIN_HASH");
    if (adminUser.empty() || adminHash.empty() || username != adminUser) {
        // The same bcrypt work as a real check, so the answer's timing does not tell
        // whether the name exists.
        verifyPassword(password, kDummyAdminHash);
        return false;
    }
    return verifyPassword(password, adminHash);
}

}  // namespace twql::auth
