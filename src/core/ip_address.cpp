#include "core/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace twql {

bool isIPAddress(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;  // inet_pton would stop there
    // inet_pton needs a NUL-terminated string; 16 bytes holds an IPv6 address, the larger family.
    std::string copy(text);
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

}  // namespace twql
