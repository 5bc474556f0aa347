/*
 * ASCII-only text helpers that never consult the locale; splitting functions copy each piece into
 * its own string.
 */
#include "core/strings.h"

namespace twql {

namespace {
// Only the six ASCII whitespace bytes count, so bytes of multibyte UTF-8 text are never trimmed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A trailing newline adds no empty last entry: "a\r\nb\n" gives {"a","b"}, and empty text
    // gives an empty vector.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> splitCommaList(std::string_view text) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // When no comma is left, comma is npos and substr clamps the length to the rest of the
        // text, so " a, ,b " gives {"a","b"}.
        std::string_view piece = trimSpace(text.substr(start, comma - start));
        if (!piece.empty()) entries.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return entries;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// substr clamps to the shorter length, so a string shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace twql
