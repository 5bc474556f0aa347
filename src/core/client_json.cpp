/*
 * Parses client JSON through nlohmann's SAX interface with a handler that forwards each event to
 * the library's DOM builder, checking nesting depth and NUL bytes on the way. A depth counter ties
 * events to their place: depth 1 is inside the top-level value, so keys there are member names,
 * and depth 2 is directly inside a streamed array. Guard failures are kept in failure and
 * returning false stops the parse; parseWith reports that message before any generic one.
 */
#include "core/client_json.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace twql {

namespace {

// Builds the tree like the library's own parser, but stops at the nesting limit and at a
// NUL byte inside a string or key. Elements of the streamed members' arrays are built into
// a tree of their own, handed to the reader and dropped.
class GuardedDomParser {
    using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // The false turns off exceptions in the DOM builders, so errors are read back through
    // is_errored.
    GuardedDomParser(Json& root, std::initializer_list<std::string_view> streamed = {},
                     const JsonElementReader* reader = nullptr)
        : tree_(root, false), streamed_(streamed.begin(), streamed.end()), reader_(reader) {}

    bool null() { return value([](DomParser& p) { return p.null(); }); }
    bool boolean(bool v) { return value([v](DomParser& p) { return p.boolean(v); }); }
    bool number_integer(Json::number_integer_t v) { return value([v](DomParser& p) { return p.number_integer(v); }); }
    bool number_unsigned(Json::number_unsigned_t v) {
        return value([v](DomParser& p) { return p.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const std::string& s) {
        return value([&](DomParser& p) { return p.number_float(v, s); });
    }
    bool string(std::string& s) {
        // field_ names the top-level member being read; for a bare top-level string it is still
        // empty.
        if (s.find('\0') != std::string::npos) return refuseNul(field_);
        return value([&](DomParser& p) { return p.string(s); });
    }
    bool binary(Json::binary_t& b) { return value([&](DomParser& p) { return p.binary(b); }); }

    bool start_object(std::size_t n) {
        beginValue();
        return enter() && target().start_object(n);
    }
    bool end_object() {
        // Depth drops before endValue, so an element closing inside a streamed array is seen at
        // depth 2: in {"items":[{}]} the element object opens at 3 and closes back to 2.
        --depth_;
        return target().end_object() && endValue();
    }
    bool start_array(std::size_t n) {
        // The streamed array itself skips beginValue and lands in the main tree, which is why the
        // member stays there as an empty array.
        if (depth_ == 1 && streamingMember_) {
            inStreamedArray_ = true;
            if (reader_->arrayOpened) reader_->arrayOpened(field_);
        } else {
            beginValue();
        }
        return enter() && target().start_array(n);
    }
    bool end_array() {
        --depth_;
        if (depth_ == 1 && inStreamedArray_) inStreamedArray_ = false;
        return target().end_array() && endValue();
    }
    bool key(std::string& k) {
        if (depth_ == 1) {
            field_ = k;
            // Recomputed at each top-level key; never set without a reader.
            streamingMember_ = reader_ && std::find(streamed_.begin(), streamed_.end(), k) != streamed_.end();
        }
        if (k.find('\0') != std::string::npos) return refuseNul(k);
        return target().key(k);
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return tree_.parse_error(position, token, ex);
    }
    bool is_errored() const { return tree_.is_errored(); }

    std::string failure;

private:
    // An element of a streamed array starts here (depth 2, directly inside the array).
    void beginValue() {
        if (inStreamedArray_ && depth_ == 2) element_.emplace(elementValue_, false);
    }
    // Hands a finished element over.
    bool endValue() {
        if (element_ && depth_ == 2) {
            // The element builder is dropped and elementValue_ is reset to null after the
            // hand-over, so each element starts from an empty value.
            element_.reset();
            reader_->element(field_, elementValue_);
            elementValue_ = nullptr;
        }
        return true;
    }
    template <class Add>
    bool value(Add add) {
        beginValue();
        return add(target()) && endValue();
    }
    // Routes events to the element builder while an element is open.
    DomParser& target() { return element_ ? *element_ : tree_; }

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

    DomParser tree_;
    std::vector<std::string_view> streamed_;
    const JsonElementReader* reader_;
    std::optional<DomParser> element_;
    Json elementValue_;
    std::size_t depth_ = 0;
    std::string field_;
    bool streamingMember_ = false;
    bool inStreamedArray_ = false;
};

Result<Json> parseWith(std::string_view text, Json& root, GuardedDomParser& sax) {
    bool parsed = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
    // A guard also makes sax_parse return false, so its message is checked first to win over the
    // generic one.
    if (!sax.failure.empty()) return fail(sax.failure);
    if (!parsed || sax.is_errored() || root.is_discarded()) {
        if (text.empty()) return fail("invalid JSON: empty request body");
        return fail("invalid JSON: malformed request body");
    }
    return std::move(root);
}

}  // namespace

Result<Json> parseClientJson(std::string_view text) {
    Json root;
    GuardedDomParser sax(root);
    return parseWith(text, root, sax);
}

Result<Json> parseClientJsonStreaming(std::string_view text, std::initializer_list<std::string_view> streamedMembers,
                                      const JsonElementReader& reader) {
    Json root;
    GuardedDomParser sax(root, streamedMembers, &reader);
    return parseWith(text, root, sax);
}

}  // namespace twql
