/*
 * Parses KEY=value environment text into ordered pairs and rewrites such text with new values.
 * Both paths find a line's key through envLineKey, so reading and rewriting agree on which line
 * sets which key. Parsing skips blank and comment lines and fails on the first malformed line,
 * giving its number. Rewriting keeps every other line, puts each pair on the first line of its
 * key, drops later lines of that key and appends keys it never met.
 */
#include "core/env_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file_writer.h"
#include "core/strings.h"

namespace twql {

namespace {

// Longest line rewriteEnvText accepts; any longer line fails the whole rewrite.
constexpr size_t kMaxLine = 64 * 1024;

// Strips one pair of outer quotes only when both ends are the same quote: 'a' gives a, "a' stays
// as is, and a lone " (size 1) stays too; nothing inside is unescaped.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return std::string(v.substr(1, v.size() - 2));
    return std::string(v);
}

Result<std::string> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open {}: {}", path.string(), errnoText(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read {}: {}", path.string(), errnoText(errno));
    return ss.str();
}

}  // namespace

bool validEnvKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (c == ' ' || c == '\t' || c == '=' || c == '\0' || c == '\r' || c == '\n') return false;
    return true;
}

std::optional<std::string_view> envLineKey(std::string_view line) {
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // The 7 skips "export " including its space, so "export\tKEY=v" keeps the tab in its key and
    // is refused as invalid.
    if (startsWith(line, "export ")) line = trimSpace(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the key side is trimmed here: "  KEY = v" yields "KEY".
    std::string_view key = trimSpace(line.substr(0, eq));
    if (!validEnvKey(key)) return std::nullopt;
    return key;
}

Result<EnvPairs> parseEnvText(std::string_view text) {
    EnvPairs pairs;
    int lineNo = 0;
    for (const std::string& raw : splitLines(text)) {
        ++lineNo;
        std::string_view line = trimSpace(raw);
        if (line.empty() || line.front() == '#') continue;
        auto key = envLineKey(line);
        if (!key) {
            // Tells a line without "=" apart from one whose key is empty or has a blank, such as
            // "=v" or "A B=v".
            if (line.find('=') == std::string_view::npos) return failf("line {}: missing \"=\"", lineNo);
            return failf("line {}: invalid key", lineNo);
        }
        // Everything after the first "=" is the value, so "K=a=b" gives "a=b"; the key was trimmed
        // in envLineKey, and "export " cannot hold an "=".
        std::string_view value = line.substr(line.find('=') + 1);
        pairs.emplace_back(std::string(*key), unquote(trimSpace(value)));
    }
    return pairs;
}

Result<EnvPairs> readEnvFile(const std::string& realPath) {
    auto text = readWhole(realPath);
    if (!text) return std::unexpected(text.error());
    return parseEnvText(*text);
}

Result<std::string> rewriteEnvText(std::string_view text, const EnvPairs& pairs) {
    std::vector<std::string> lines = splitLines(text);
    // Every line is checked before any output is built, so an over-long line yields no partial
    // text.
    for (const auto& line : lines)
        if (line.size() > kMaxLine) return fail("bufio.Scanner: token too long");
    std::vector<bool> placed(pairs.size(), false);
    std::vector<std::string> out;
    out.reserve(lines.size() + pairs.size());
    for (auto& line : lines) {
        auto key = envLineKey(line);
        size_t i = 0;
        while (key && i < pairs.size() && pairs[i].first != *key) ++i;
        if (!key || i == pairs.size()) {
            out.push_back(std::move(line));
            continue;
        }
        // The reader keeps the first line of a key: replace that one and drop later
        // ones, so no stale value can come back from a duplicate.
        if (!placed[i]) out.push_back(pairs[i].first + "=" + pairs[i].second);
        placed[i] = true;
    }
    // Keys no line set are appended in the order of pairs.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (!placed[i]) out.push_back(pairs[i].first + "=" + pairs[i].second);
    std::string joined;
    for (const auto& line : out) {
        joined += line;
        joined += '\n';
    }
    return joined;
}

}  // namespace twql
