/*
 * Binds the members of a JSON object body to typed outputs. parse() keeps the root only when it is
 * an object. Each binder looks its key up with find(), checks the JSON type and range, and then
 * writes the output. On failure it records a message through failField(), and ok() and error()
 * report the first such message after a whole series of calls. The nullable overloads handle
 * absent or null themselves and pass anything else to the plain binders.
 */
#include "http/json_body.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace twql::http {

Result<JsonBody> JsonBody::parse(std::string_view text) {
    auto root = parseClientJson(text);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return fail("request body must be a JSON object");
    return JsonBody(std::move(*root));
}

// The returned pointer points into root_ and stays valid while this body lives.
const Json* JsonBody::find(std::string_view key) const {
    auto it = root_.find(key);
    if (it == root_.end()) return nullptr;
    return &*it;
}

bool JsonBody::has(std::string_view key) const { return find(key) != nullptr; }

// Only the first failure is kept; later failures still return false but leave the message as it
// was.
bool JsonBody::failField(std::string_view key, std::string_view what) {
    if (error_.empty()) error_ = fmt::format("field \"{}\" {}", key, what);
    return false;
}

// Stops at the first disallowed key, so only one key is ever named.
bool JsonBody::onlyKeys(std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : root_.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return failField(key, "is not allowed");
    return true;
}

bool JsonBody::string(std::string_view key, std::string& out, Need need) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        if (need == Need::Required) return failField(key, "is required");
        return true;
    }
    if (!v->is_string()) return failField(key, "must be a string");
    out = v->get<std::string>();
    // A present empty string counts as missing when required, even though out has already been
    // overwritten.
    if (need == Need::Required && out.empty()) return failField(key, "is required");
    return true;
}

template <class Int>
bool JsonBody::integer(std::string_view key, Int& out, Need need) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        if (need == Need::Required) return failField(key, "is required");
        return true;
    }
    if (v->is_number_integer()) {
        // Unsigned values above the signed range and out-of-range values are refused.
        if (v->is_number_unsigned()) {
            auto u = v->get<uint64_t>();
            // With Int = int32_t, 3000000000 is larger than 2147483647 and is refused before the
            // cast.
            if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
                return failField(key, "is out of range");
            out = static_cast<Int>(u);
        } else {
            auto s = v->get<int64_t>();
            if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
                return failField(key, "is out of range");
            out = static_cast<Int>(s);
        }
    } else if (v->is_number_float()) {
        double d = v->get<double>();
        // A float such as 42.0 is accepted as 42; 42.5 fails here.
        if (d != std::floor(d)) return failField(key, "must be an integer");
        // The upper bound is exclusive because for int64 the maximum converts to 2^63 as a double,
        // and that value would not fit the cast.
        if (d < static_cast<double>(std::numeric_limits<Int>::min()) ||
            d >= static_cast<double>(std::numeric_limits<Int>::max()))
            return failField(key, "is out of range");
        out = static_cast<Int>(d);
    } else {
        return failField(key, "must be a number");
    }
    // Zero counts as missing for a required integer, checked after out has already been written.
    if (need == Need::Required && out == 0) return failField(key, "is required");
    return true;
}

bool JsonBody::int64(std::string_view key, int64_t& out, Need need) { return integer(key, out, need); }
bool JsonBody::int32(std::string_view key, int32_t& out, Need need) { return integer(key, out, need); }

bool JsonBody::number(std::string_view key, double& out, Need need) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        if (need == Need::Required) return failField(key, "is required");
        return true;
    }
    if (!v->is_number()) return failField(key, "must be a number");
    out = v->get<double>();
    if (need == Need::Required && out == 0) return failField(key, "is required");
    return true;
}

// Absent or null leaves out as it was; booleans have no Required form.
bool JsonBody::boolean(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_boolean()) return failField(key, "must be a boolean");
    out = v->get<bool>();
    return true;
}

// Absent and null reset out here. Any other value goes through the plain binder, which records
// type errors, and out is set only when that binder succeeds.
bool JsonBody::string(std::string_view key, std::optional<std::string>& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    std::string s;
    if (!string(key, s)) return false;
    out = std::move(s);
    return true;
}

bool JsonBody::int64(std::string_view key, std::optional<int64_t>& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    // The plain binder is called as Optional, so a zero is kept rather than reported as missing.
    int64_t x = 0;
    if (!int64(key, x)) return false;
    out = x;
    return true;
}

bool JsonBody::int32(std::string_view key, std::optional<int32_t>& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    int32_t x = 0;
    if (!int32(key, x)) return false;
    out = x;
    return true;
}

bool JsonBody::number(std::string_view key, std::optional<double>& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    double x = 0;
    if (!number(key, x)) return false;
    out = x;
    return true;
}

bool JsonBody::boolean(std::string_view key, std::optional<bool>& out) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    bool x = false;
    if (!boolean(key, x)) return false;
    out = x;
    return true;
}

}  // namespace twql::http
