// Statement parameters for the database layer: a small builder whose values all travel
// to the server as text (the server casts them to the column types); an empty optional
// or null() sends SQL NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace twql::db {

class Params {
public:
    Params() = default;

    Params& text(std::string_view value);
    Params& int64(std::int64_t value);
    Params& int32(std::int32_t value);
    Params& boolean(bool value);           // "true" / "false"
    Params& float64(double value);         // shortest text that reads back to the same value
    Params& null();

    // Any optional of the kinds above: NULL when empty.
    template <class T>
    Params& nullable(const std::optional<T>& value) {
        if (!value) return null();
        if constexpr (std::is_same_v<T, bool>)
            return boolean(*value);
        else if constexpr (std::is_floating_point_v<T>)
            return float64(static_cast<double>(*value));
        else if constexpr (std::is_integral_v<T> && sizeof(T) <= sizeof(std::int32_t))
            return int32(static_cast<std::int32_t>(*value));
        else if constexpr (std::is_integral_v<T>)
            return int64(static_cast<std::int64_t>(*value));
        else
            return text(std::string_view(*value));
    }

    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const std::vector<std::optional<std::string>>& values() const { return values_; }

    // Pointers for libpq: nullptr for NULL. Valid while this object is unchanged.
    std::vector<const char*> pointers() const;

private:
    std::vector<std::optional<std::string>> values_;
};

}  // namespace twql::db
