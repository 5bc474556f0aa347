#include "auth/admin_login.h"

#include <string>

#include "auth/bcrypt.h"
#include "core/settings.h"

namespace twql::auth {

bool ValidateAdminLogin(std::string_view username, std::string_view password) {
    std::string adminUser = settings::get("ADMIN_USER");
    std::string adminHash = settings::get("ADMIN_HASH");
    if (adminUser.empty() || adminHash.empty()) return false;
    if (username != adminUser) return false;
    return verifyPassword(password, adminHash);
}

}  // namespace twql::auth
