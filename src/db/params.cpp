#include "db/params.h"

#include <fmt/format.h>

namespace twql::db {

Params& Params::text(std::string_view value) {
    values_.emplace_back(std::string(value));
    return *this;
}

Params& Params::int64(std::int64_t value) {
    values_.emplace_back(fmt::format("{}", value));
    return *this;
}

Params& Params::int32(std::int32_t value) {
    values_.emplace_back(fmt::format("{}", value));
    return *this;
}

Params& Params::boolean(bool value) {
    values_.emplace_back(value ? "true" : "false");
    return *this;
}

Params& Params::float64(double value) {
    // {fmt} writes the shortest round-trip form; the server reads "inf"/"nan" spelled out.
    std::string text = fmt::format("{}", value);
    if (text == "inf") text = "Infinity";
    else if (text == "-inf") text = "-Infinity";
    else if (text == "nan" || text == "-nan") text = "NaN";
    values_.emplace_back(std::move(text));
    return *this;
}

Params& Params::null() {
    values_.emplace_back(std::nullopt);
    return *this;
}

std::vector<const char*> Params::pointers() const {
    std::vector<const char*> out;
    out.reserve(values_.size());
    for (const auto& v : values_) out.push_back(v ? v->c_str() : nullptr);
    return out;
}

}  // namespace twql::db
