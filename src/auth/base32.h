// base32 without padding (RFC 4648 section 6), the form authenticator apps take a
// one-time-password secret in. Decoding takes either case and refuses padding, other
// characters and non-canonical trailing bits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace twql::auth {

// Upper-case letters and 2-7.
std::string base32Encode(std::string_view bytes);

std::optional<std::string> base32Decode(std::string_view text);

}  // namespace twql::auth
