#include "core/errno_text.h"

#include <string.h>

#include <fmt/format.h>

namespace twql {

// strerrordesc_np, not strerror: it neither writes a shared buffer nor varies with the locale.
std::string errnoText(int err) {
    const char* desc = ::strerrordesc_np(err);
    std::string text = desc ? desc : fmt::format("errno {}", err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace twql
