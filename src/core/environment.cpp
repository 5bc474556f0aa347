#include "core/environment.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace twql {

namespace {
std::shared_mutex& envMutex() {
    static std::shared_mutex mu;
    return mu;
}
}  // namespace

std::string envGet(std::string_view key) {
    std::shared_lock lock(envMutex());
    const char* v = std::getenv(std::string(key).c_str());
    return v ? std::string(v) : std::string();
}

void envSet(std::string_view key, std::string_view value) {
    std::unique_lock lock(envMutex());
    ::setenv(std::string(key).c_str(), std::string(value).c_str(), 1);
}

void envSetDefault(std::string_view key, std::string_view value) {
    std::unique_lock lock(envMutex());
    ::setenv(std::string(key).c_str(), std::string(value).c_str(), 0);
}

std::vector<std::string> envSnapshot() {
    std::shared_lock lock(envMutex());
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace twql
