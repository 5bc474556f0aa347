// The one writer of whole files: every configuration, state and key file the product
// replaces goes through writeFileAtomic, so a reader sees the old or the new content and
// never a mix, and no path planted by someone else is followed. Also the mkdir -p, the
// single-line check for values that become one line of a configuration file, and the
// errno wording shared by every file error. Paths are logical (mapped through hostPath);
// error texts name them as given ("write /etc/x: permission denied").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/errno_text.h"
#include "core/error.h"

namespace twql {

struct WriteOptions {
    mode_t mode = 0644;
    std::optional<uid_t> uid{};  // unset: the writing process's
    std::optional<gid_t> gid{};
    // Carry an existing target's mode, owner and group over (the fields above apply only
    // to a file that does not exist yet, or to a target that is not a regular file).
    bool keepExistingOwnerAndMode = false;
    mode_t parentMode = 0755;  // for parent directories created here
    bool createParents = true;
};

// Replaces the file at logicalPath with content: a fresh temporary file beside the target
// (exclusive create, never following or truncating anything already there), mode and
// owner set on it, fsync, rename over the target, fsync of the directory. The directory
// holding the target must not be a symbolic link. On failure the temporary file is
// removed and the target is unchanged.
Result<void> writeFileAtomic(std::string_view logicalPath, std::string_view content, const WriteOptions& options = {});

// mkdir -p: creates the directory and missing ancestors with exactly `mode`; existing
// directories (whatever their mode) are fine. Errors read "mkdir PATH: reason".
Result<void> makeDirs(std::string_view logicalPath, mode_t mode);

// Refuses CR, LF or NUL in a value that becomes one line of a configuration file:
// "KEY: value contains a line break or NUL byte".
Result<void> checkSingleLine(std::string_view key, std::string_view value);

}  // namespace twql
