#include "mailconf/dry_run.h"

#include <algorithm>

#include "core/strings.h"

namespace twql::mailconf {

namespace {

thread_local DryRunRecord* currentRecord = nullptr;

constexpr std::string_view kMask = "********";

}  // namespace

std::string DryRunRecord::scratchPath(std::string_view logical) const { return scratchRoot + std::string(logical); }

void DryRunRecord::noteWritten(std::string_view logical) {
    if (std::find(written.begin(), written.end(), logical) == written.end()) written.emplace_back(logical);
}

DryRunRecord* currentDryRun() { return currentRecord; }

DryRunScope::DryRunScope(DryRunRecord& record) { currentRecord = &record; }

DryRunScope::~DryRunScope() { currentRecord = nullptr; }

std::string maskCredentials(std::string_view line) {
    std::string text(line);
    std::string lower = toLowerAscii(text);
    // "password=" anywhere (a connect string): the rest of the line may be the secret, quoted.
    if (size_t at = lower.find("password="); at != std::string::npos)
        return text.substr(0, at + 9) + std::string(kMask);
    // "password = X" as a setting of its own, after any diff or indentation prefix.
    size_t key = lower.find("password");
    if (key == std::string::npos) return text;
    size_t eq = lower.find('=', key);
    if (eq == std::string::npos || !trimSpace(std::string_view(lower).substr(key + 8, eq - key - 8)).empty())
        return text;
    return text.substr(0, eq + 1) + " " + std::string(kMask);
}

}  // namespace twql::mailconf
