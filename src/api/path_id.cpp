#include "api/path_id.h"

#include <charconv>

namespace twql::api {

std::optional<int64_t> parsePathId(std::string_view text) {
    // from_chars takes a leading "-" but not "+"; a sign alone or a sign twice is refused
    // by the digit parse that follows.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace twql::api
