// The %XX form of URLs (a database URL's user information and query): hex digits, and
// text to and from that form.
#pragma once

#include <string>
#include <string_view>

namespace twql {

// The value of one hex digit of either case; -1 for any other character.
int hexValue(char c);

// Every "%" followed by two hex digits becomes that byte; anything else stays as it is.
std::string percentDecode(std::string_view text);

// Every byte but letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percentEncode(std::string_view text);

}  // namespace twql
