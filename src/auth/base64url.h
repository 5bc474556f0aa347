// base64url without padding (RFC 4648 section 5), the encoding of the parts of a bearer
// token. Decoding is strict: padding, other alphabets and non-canonical trailing bits fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace twql::auth {

std::string base64UrlEncode(std::string_view bytes);

// nullopt when `text` is not canonical unpadded base64url.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace twql::auth
