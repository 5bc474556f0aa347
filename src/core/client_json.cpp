#include "core/client_json.h"

#include <string>

#include <fmt/format.h>

namespace twql {

namespace {

// Builds the tree like the library's own parser, but stops at the nesting limit and at a
// NUL byte inside a string or key.
class GuardedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    explicit GuardedDomParser(Json& root) : Base(root, false) {}

    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(std::string& k) {
        if (depth_ == 1) field_ = k;
        if (k.find('\0') != std::string::npos) return refuseNul(k);
        return Base::key(k);
    }
    bool string(std::string& s) {
        if (s.find('\0') != std::string::npos) return refuseNul(field_);
        return Base::string(s);
    }

    std::string failure;

private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            failure = "invalid JSON: nesting too deep";
            return false;
        }
        return true;
    }
    bool refuseNul(const std::string& field) {
        failure = fmt::format("field \"{}\" must not contain a NUL byte", field);
        return false;
    }

    std::size_t depth_ = 0;
    std::string field_;
};

}  // namespace

Result<Json> parseClientJson(std::string_view text) {
    Json root;
    GuardedDomParser sax(root);
    bool parsed = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
    if (!sax.failure.empty()) return fail(sax.failure);
    if (!parsed || sax.is_errored() || root.is_discarded()) {
        if (text.empty()) return fail("invalid JSON: empty request body");
        return fail("invalid JSON: malformed request body");
    }
    return root;
}

}  // namespace twql
