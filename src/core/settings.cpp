/*
 * Keeps the known settings in one process-wide map. load fills it from the process environment and
 * the environment file, and get copies a value under a shared lock. persist validates the pairs,
 * rewrites the file while holding writerMu, and only then updates the map under an exclusive lock,
 * so readers never wait on the file work.
 */
#include "core/settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/env_file.h"
#include "core/file_reader.h"
#include "core/file_writer.h"

namespace twql::settings {

namespace {

struct Store {
    std::shared_mutex mu;  // guards values
    std::map<std::string, std::string, std::less<>> values;
    std::mutex writerMu;  // serialises persist: read, rewrite, rename, update as one step
};

Store& store() {
    // A function-local static, built on first use with thread-safe initialisation.
    static Store s;
    return s;
}

}  // namespace

bool isKnownKey(std::string_view key) {
    return std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end();
}

Result<void> load(const std::string& envFileRealPath) {
    std::map<std::string, std::string, std::less<>> values;
    for (std::string_view key : kKnownKeys)
        if (const char* v = std::getenv(std::string(key).c_str())) values.emplace(key, v);
    auto pairs = readEnvFile(envFileRealPath);
    if (pairs) {
        // emplace keeps what is there: the process environment wins, then the first line.
        for (const auto& [key, value] : *pairs)
            if (isKnownKey(key) && key != "LOG_FORMAT") values.emplace(key, value);
    }
    Store& s = store();
    // The map is replaced even when the file failed, so environment values still take effect.
    std::unique_lock lock(s.mu);
    s.values = std::move(values);
    if (!pairs) return std::unexpected(pairs.error());
    return {};
}

std::string get(std::string_view key) {
    Store& s = store();
    std::shared_lock lock(s.mu);
    auto it = s.values.find(key);
    // Returns a copy, so no reference into the map outlives the lock.
    return it == s.values.end() ? std::string() : it->second;
}

Result<void> persist(const std::vector<std::pair<std::string, std::string>>& pairs, PersistOptions options) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& [key, value] = pairs[i];
        if (key.empty()) return fail("empty key");
        if (!validEnvKey(key)) return failf("invalid key \"{}\"", key);
        if (auto one = checkSingleLine(key, value); !one) return one;
        // Two values for one key would leave the file and the settings disagreeing.
        for (size_t j = 0; j < i; ++j)
            if (pairs[j].first == key) return failf("duplicate key \"{}\"", key);
    }
    Store& s = store();
    std::lock_guard writer(s.writerMu);

    std::string current;
    if (auto text = readWholeFile(kEnvFilePath); text)
        current = std::move(*text);
    else if (text.error().code != "ENOENT" || options.fileMustExist)
        return fail(text.error().message, "read");
    auto rewritten = rewriteEnvText(current, pairs);
    if (!rewritten) return fail(rewritten.error().message, "read");
    // Always 0600: the file holds the signing secret, the API key and the admin hash.
    if (auto written = writeFileAtomic(kEnvFilePath, *rewritten, {.mode = 0600, .parentMode = 0755}); !written)
        return fail(written.error().message, "write");

    // Reached only after a successful write; unknown keys were written to the file but are not
    // stored here.
    std::unique_lock lock(s.mu);
    for (const auto& [key, value] : pairs)
        if (isKnownKey(key)) s.values[key] = value;
    return {};
}

void replaceForTest(const std::vector<std::pair<std::string, std::string>>& values) {
    Store& s = store();
    std::unique_lock lock(s.mu);
    s.values.clear();
    for (const auto& [key, value] : values) s.values[key] = value;
}

}  // namespace twql::settings
