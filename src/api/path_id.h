// The ":id" path parameter of the /api/v1 routes: a decimal integer with an optional sign
// that fits in 64 bits. Anything else is answered 400 with kInvalidId.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace twql::api {

inline constexpr std::string_view kInvalidId = "invalid id";

std::optional<int64_t> parsePathId(std::string_view text);

}  // namespace twql::api
