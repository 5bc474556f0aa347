// Whether a text is an IP address, as the checks of outgoing addresses and listen
// addresses ask it.
#pragma once

#include <string_view>

namespace twql {

// The whole text is one IPv4 or IPv6 address in text form (no zone, no prefix length,
// no brackets).
bool isIPAddress(std::string_view text);

}  // namespace twql
