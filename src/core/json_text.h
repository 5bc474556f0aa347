// One way to turn JSON values into text for answers and log lines: compact, invalid
// UTF-8 replaced rather than thrown, and "<", ">", "&", U+2028, U+2029 escaped so the
// text is safe to embed in a page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace twql {

using Json = nlohmann::json;               // object members sorted by key
using OrderedJson = nlohmann::ordered_json; // object members in insertion order (records)

std::string jsonText(const Json& value);
std::string jsonText(const OrderedJson& value);

// Two-space indented form with the same escaping (files written for people to read).
std::string jsonTextIndented(const Json& value);
std::string jsonTextIndented(const OrderedJson& value);

}  // namespace twql
