#include "core/env_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/environment.h"
#include "core/host_path.h"
#include "core/strings.h"

namespace twql {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool validKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (c == ' ' || c == '\t' || c == '=' || c == '\0') return false;
    return true;
}

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return std::string(v.substr(1, v.size() - 2));
    return std::string(v);
}

Result<std::string> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open {}: {}", path.string(), std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read {}: {}", path.string(), std::strerror(errno));
    return ss.str();
}

Result<void> mkdirAll(const std::filesystem::path& dir, mode_t mode) {
    std::error_code ec;
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (std::filesystem::is_directory(partial, ec)) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return failf("mkdir {}: {}", partial.string(), std::strerror(errno));
    }
    return {};
}

}  // namespace

Result<EnvPairs> parseEnvText(std::string_view text) {
    EnvPairs pairs;
    int lineNo = 0;
    for (const std::string& raw : splitLines(text)) {
        ++lineNo;
        std::string_view line = trimSpace(raw);
        if (line.empty() || line.front() == '#') continue;
        if (startsWith(line, "export ")) line = trimSpace(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return failf("line {}: missing \"=\"", lineNo);
        std::string_view key = trimSpace(line.substr(0, eq));
        if (!validKey(key)) return failf("line {}: invalid key", lineNo);
        pairs.emplace_back(std::string(key), unquote(trimSpace(line.substr(eq + 1))));
    }
    return pairs;
}

Result<EnvPairs> readEnvFile(const std::string& realPath) {
    auto text = readWhole(realPath);
    if (!text) return std::unexpected(text.error());
    return parseEnvText(*text);
}

void applyEnv(const EnvPairs& pairs, bool overwrite) {
    for (const auto& [key, value] : pairs) {
        if (overwrite)
            envSet(key, value);
        else
            envSetDefault(key, value);
    }
}

Result<void> reloadEnvFile() {
    auto pairs = readEnvFile(hostPath(kEnvFilePath).string());
    if (!pairs) return std::unexpected(pairs.error());
    applyEnv(*pairs, true);
    return {};
}

Result<std::string> replaceEnvLine(std::string_view text, std::string_view key, std::string_view value) {
    std::vector<std::string> lines;
    if (!text.empty()) {
        lines = splitLines(text);
        // splitLines yields no trailing empty line for text ending in LF, which is what we want.
    }
    for (const auto& line : lines)
        if (line.size() > kMaxLine) return fail("bufio.Scanner: token too long");
    std::string prefix = std::string(key) + "=";
    std::string replacement = prefix + std::string(value);
    bool replaced = false;
    for (auto& line : lines) {
        if (startsWith(line, prefix)) {
            line = replacement;
            replaced = true;
            break;
        }
    }
    if (!replaced) lines.push_back(replacement);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::mutex& envFileMutex() {
    static std::mutex mu;
    return mu;
}

Result<void> persistEnvVar(std::string_view key, std::string_view value) {
    if (key.empty()) return fail("empty key");
    std::lock_guard lock(envFileMutex());
    std::filesystem::path file = hostPath(kEnvFilePath);
    std::filesystem::path dir = file.parent_path();
    std::string current;
    std::ifstream probe(file, std::ios::binary);
    if (!probe) {
        if (errno != ENOENT) return failf("open {}: {}", std::string(kEnvFilePath), std::strerror(errno));
        if (auto r = mkdirAll(dir, 0755); !r) return r;
    } else {
        std::ostringstream ss;
        ss << probe.rdbuf();
        current = ss.str();
    }
    auto text = replaceEnvLine(current, key, value);
    if (!text) return std::unexpected(text.error());

    std::filesystem::path tmp = dir / ".env.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failf("open /etc/tarnwell-quayline/.env.tmp: {}", std::strerror(errno));
    // An existing .env.tmp keeps its old mode on O_CREAT; the secret file must be 0600.
    ::fchmod(fd, 0600);
    const std::string& data = *text;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return failf("write /etc/tarnwell-quayline/.env.tmp: {}", std::strerror(err));
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return failf("write /etc/tarnwell-quayline/.env.tmp: {}", std::strerror(errno));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return failf("rename /etc/tarnwell-quayline/.env.tmp: {}", std::strerror(err));
    }
    return {};
}

}  // namespace twql
