// The environment file /etc/tarnwell-quayline/.env: KEY=value lines read literally
// ("$" is not special, one pair of matching quotes is removed). The reader and the one
// writer (settings::persist, through rewriteEnvText) recognise a key's line the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace twql {

inline constexpr std::string_view kEnvFilePath = "/etc/tarnwell-quayline/.env";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A key the reader accepts: not empty, without blanks, "=", CR, LF or NUL.
bool validEnvKey(std::string_view key);

// The key a line sets ("KEY=v", "  KEY = v", "export KEY=v"), or nothing for a blank
// line, a comment or a malformed line.
std::optional<std::string_view> envLineKey(std::string_view line);

// Parses the text of an environment file. A line that is neither blank, a comment,
// nor KEY=value fails the whole parse.
Result<EnvPairs> parseEnvText(std::string_view text);

// Reads and parses a file (a real path, already mapped).
Result<EnvPairs> readEnvFile(const std::string& realPath);

// The text with each pair set: the first line of its key (as envLineKey sees it) replaced
// by "KEY=value", later lines of that key dropped, a missing key appended. Other lines
// stay (a CR before LF is dropped); the text ends with one LF. Fails on a line longer than
// 64 KiB. Values are written raw: the caller has refused line breaks.
Result<std::string> rewriteEnvText(std::string_view text, const EnvPairs& pairs);

}  // namespace twql
