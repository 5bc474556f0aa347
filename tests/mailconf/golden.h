// Golden files of the configuration writers: tests/mailconf/golden/<name>, read whole.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace twql::mailconf::golden {

inline std::string read(const std::string& name) {
    return test::readFile(std::string(TWQL_SOURCE_DIR) + "/tests/mailconf/golden/" + name);
}

}  // namespace twql::mailconf::golden
