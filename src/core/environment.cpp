/*
 * Reads the process environment: one variable by name, or a copy of every KEY=value entry.
 */
#include "core/environment.h"

#include <cstdlib>

extern char** environ;

namespace twql {

std::string envGet(std::string_view key) {
    const char* v = std::getenv(std::string(key).c_str());
    // An unset variable and an empty one both give "".
    return v ? std::string(v) : std::string();
}

std::vector<std::string> envSnapshot() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace twql
