#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/env_file.h"
#include "core/host_path.h"

namespace twql::settings {

namespace {

struct Store {
    std::shared_mutex mu;  // guards values
    std::map<std::string, std::string, std::less<>> values;
    std::mutex writerMu;  // serialises persist: read, rewrite, rename, update as one step
};

Store& store() {
    static Store s;
    return s;
}

std::string errnoText(int err) { return std::strerror(err); }

Result<void> checkSingleLine(std::string_view key, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return failf("{}: value must be a single line (CR, LF and NUL are not allowed)", key);
    return {};
}

// Whole file; code "ENOENT" when it does not exist.
Result<std::string> readFile(const std::string& real) {
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return fail(fmt::format("open {}: {}", kEnvFilePath, errnoText(err)), err == ENOENT ? "ENOENT" : "");
    }
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failf("read {}: {}", kEnvFilePath, errnoText(err));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return failf("mkdir {}: {}", partial.string(), errnoText(errno));
    }
    return {};
}

// A unique temporary file beside the target, 0600, synced, then renamed over it.
Result<void> replaceFile(const std::filesystem::path& target, std::string_view content) {
    std::string tmp = (target.parent_path() / ".env.XXXXXX").string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return failf("create temporary file for {}: {}", kEnvFilePath, errnoText(errno));
    auto abandon = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return failf("{} {}: {}", op, kEnvFilePath, errnoText(err));
    };
    if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return failf("write {}: {}", kEnvFilePath, errnoText(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return failf("rename {}: {}", kEnvFilePath, errnoText(err));
    }
    return {};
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
    std::unique_lock lock(s.mu);
    s.values = std::move(values);
    if (!pairs) return std::unexpected(pairs.error());
    return {};
}

std::string get(std::string_view key) {
    Store& s = store();
    std::shared_lock lock(s.mu);
    auto it = s.values.find(key);
    return it == s.values.end() ? std::string() : it->second;
}

Result<void> persist(const std::vector<std::pair<std::string, std::string>>& pairs, PersistOptions options) {
    for (const auto& [key, value] : pairs) {
        if (key.empty()) return fail("empty key");
        if (!validEnvKey(key)) return failf("invalid key \"{}\"", key);
        if (auto one = checkSingleLine(key, value); !one) return one;
    }
    Store& s = store();
    std::lock_guard writer(s.writerMu);

    std::filesystem::path file = hostPath(kEnvFilePath);
    std::string current;
    if (auto text = readFile(file.string()); text) {
        current = std::move(*text);
    } else if (text.error().code != "ENOENT" || options.fileMustExist) {
        return fail(text.error().message, "read");
    } else if (auto made = makeDirs(file.parent_path(), 0755); !made) {
        return fail(made.error().message, "write");
    }
    auto rewritten = rewriteEnvText(current, pairs);
    if (!rewritten) return fail(rewritten.error().message, "read");
    if (auto written = replaceFile(file, *rewritten); !written) return fail(written.error().message, "write");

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
