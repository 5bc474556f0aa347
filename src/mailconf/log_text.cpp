/*
 * Builds a double-quoted copy of a value for a log line, escaping quotes, backslashes and control
 * bytes so the value stays on one line.
 */
#include "mailconf/log_text.h"

#include <fmt/format.h>

namespace twql::mailconf {

std::string quotedForLog(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes and DEL become two hex digits: 0x1b gives \x1b. Bytes 0x80
                // and above pass through unchanged.
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace twql::mailconf
