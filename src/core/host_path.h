// The host seam for the file system: every system path the product touches is written
// as its logical path ("/etc/postfix/main.cf") and mapped here under the root prefix
// taken from TWQL_ROOT (unset or empty: "/"). Text written into files and answers keeps
// the logical path; only file-system calls see the mapped one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace twql {

// Maps a logical absolute path under the root prefix. A relative path is returned as is.
std::filesystem::path hostPath(std::string_view logical);

// The root prefix in force ("" when the real root is used).
std::string hostRoot();

}  // namespace twql
