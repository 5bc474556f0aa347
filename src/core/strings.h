// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twql {

std::string_view trimSpace(std::string_view s);
std::vector<std::string> splitLines(std::string_view text);  // LF-separated, CR before LF dropped
// Comma-separated entries, each trimmed; empty entries left out.
std::vector<std::string> splitCommaList(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);

}  // namespace twql
