/*
 * Walks the path one component at a time, creating each missing directory and setting its mode.
 */
#include "ops/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace twql::ops {

Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        std::error_code ec;
        if (std::filesystem::is_directory(partial, ec)) continue;
        // mkdir applies the umask, hence the chmod after it; EEXIST is passed over.
        if (::mkdir(partial.c_str(), mode) != 0) {
            if (errno == EEXIST) continue;
            return failf("mkdir {}: {}", partial.string(), std::strerror(errno));
        }
        ::chmod(partial.c_str(), mode);
    }
    return {};
}

}  // namespace twql::ops
