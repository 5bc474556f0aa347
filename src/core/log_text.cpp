/*
 * Escapes text byte by byte for logs. Quote, backslash and the named control characters get
 * C-style escapes; other bytes below 0x20 and DEL become \xNN, and every other byte, including
 * UTF-8 bytes of 0x80 and above, passes unchanged.
 */
#include "core/log_text.h"

#include <fmt/format.h>

namespace twql {

std::string escapedForLog(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                // Example: ESC (0x1b) becomes \x1b, while 0x80 and above are copied as they are.
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quotedForLog(std::string_view value) { return "\"" + escapedForLog(value) + "\""; }

}  // namespace twql
