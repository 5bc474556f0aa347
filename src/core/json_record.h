// Records written as JSON objects from one field list: a record's writer calls put() for
// each member in order, and the same writer gives either an ordered tree (JsonRecordTree)
// or, for answers of many records, the compact text straight away (JsonRecordText), byte
// for byte what jsonText gives for the tree. An empty optional leaves its member out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json_text.h"

namespace twql {

class JsonRecordTree {
public:
    template <class T>
    void put(std::string_view key, const T& v) {
        tree_[std::string(key)] = v;
    }
    template <class T>
    void put(std::string_view key, const std::optional<T>& v) {
        if (v) put(key, *v);
    }
    OrderedJson take() { return tree_.is_null() ? OrderedJson::object() : std::move(tree_); }

private:
    OrderedJson tree_;
};

// Appends to `out`; the object is closed when the writer ends. Text that needs no escaping
// is copied as it is; other strings and floating-point numbers go through jsonText, so the
// escaping is the one of every answer.
class JsonRecordText {
public:
    explicit JsonRecordText(std::string& out) : out_(out) {}
    ~JsonRecordText() { out_ += first_ ? "{}" : "}"; }
    JsonRecordText(const JsonRecordText&) = delete;
    JsonRecordText& operator=(const JsonRecordText&) = delete;

    void put(std::string_view key, int64_t v) {
        name(key);
        fmt::format_int text(v);
        out_.append(text.data(), text.size());
    }
    void put(std::string_view key, int32_t v) { put(key, static_cast<int64_t>(v)); }
    void put(std::string_view key, bool v) {
        name(key);
        out_ += v ? "true" : "false";
    }
    void put(std::string_view key, double v) {
        name(key);
        out_ += jsonText(Json(v));
    }
    void put(std::string_view key, const std::string& v) {
        name(key);
        if (std::all_of(v.begin(), v.end(), plain)) {
            out_ += '"';
            out_ += v;
            out_ += '"';
        } else {
            out_ += jsonText(Json(v));
        }
    }
    template <class T>
    void put(std::string_view key, const std::optional<T>& v) {
        if (v) put(key, *v);
    }

private:
    static bool plain(char c) {
        return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    void name(std::string_view key) {
        out_ += first_ ? "{\"" : ",\"";
        first_ = false;
        out_ += key;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace twql
