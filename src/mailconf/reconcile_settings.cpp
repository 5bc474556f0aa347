/*
 * Builds one reconcile's settings, rereading the env file on each call and preferring its keys
 * over the process environment.
 */
#include "mailconf/reconcile_settings.h"

#include <optional>

#include "core/env_file.h"
#include "core/environment.h"
#include "core/host_path.h"

namespace twql::mailconf {

namespace {

std::string fileOrEnvironment(const EnvPairs& file, std::string_view key) {
    std::optional<std::string> fromFile;
    // The loop does not stop at a match, so of repeated keys the last one wins.
    for (const auto& [k, v] : file)
        if (k == key) fromFile = v;
    return fromFile ? *fromFile : envGet(key);
}

}  // namespace

ReconcileSettings loadReconcileSettings() {
    EnvPairs file;
    if (auto read = readEnvFile(hostPath(kEnvFilePath).string())) file = std::move(*read);
    ReconcileSettings settings;
    settings.databaseUrl = fileOrEnvironment(file, "DATABASE_URL");
    settings.mailBaseDir = fileOrEnvironment(file, "MAIL_BASE_DIR");
    // An empty value in the file also falls back to the default, because the file's empty value
    // wins over the environment first.
    if (settings.mailBaseDir.empty()) settings.mailBaseDir = kDefaultMailBaseDir;
    return settings;
}

}  // namespace twql::mailconf
