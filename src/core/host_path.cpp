#include "core/host_path.h"

#include "core/environment.h"

namespace twql {

std::string hostRoot() {
    // Read on every call: tests switch roots between cases, and the cost is negligible
    // beside the file-system call that follows.
    std::string r = envGet("TWQL_ROOT");
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r == "/") return {};
    return r;
}

std::filesystem::path hostPath(std::string_view logical) {
    if (logical.empty() || logical.front() != '/') return std::filesystem::path(logical);
    std::string root = hostRoot();
    if (root.empty()) return std::filesystem::path(logical);
    return std::filesystem::path(root + std::string(logical));
}

}  // namespace twql
