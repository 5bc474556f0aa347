#include "core/json_text.h"

namespace twql {

namespace {

// Applied to serialiser output: the characters can only stand inside strings there.
std::string escapeHtmlSensitive(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // i is at the 0xE2 byte here, and the test i + 2 < size guarantees both following
            // bytes exist, so a sequence cut off at the end of the text is copied unchanged by the
            // last branch.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Steps past the two continuation bytes already replaced, so the loop's ++i lands on
            // the next character.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <class J>
std::string dumpWith(const J& value, int indent) {
    // ensure_ascii false leaves non-ASCII characters as raw UTF-8, which is why the line
    // separators need the pass above; the replace handler writes U+FFFD for invalid UTF-8 instead
    // of throwing.
    return escapeHtmlSensitive(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// An indent of -1 is the library's compact form, with no newlines or spaces between tokens.
std::string jsonText(const Json& value) { return dumpWith(value, -1); }
std::string jsonText(const OrderedJson& value) { return dumpWith(value, -1); }
std::string jsonTextIndented(const Json& value) { return dumpWith(value, 2); }
std::string jsonTextIndented(const OrderedJson& value) { return dumpWith(value, 2); }

}  // namespace twql
