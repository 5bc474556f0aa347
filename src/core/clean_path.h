// The lexical clean of a slash-separated path, for paths built from settings and names
// before they are compared or opened.
#pragma once

#include <string>
#include <string_view>

namespace twql {

// Repeated separators and "." elements dropped, ".." folded into its parent (at the root
// it stays at the root), no trailing separator; "." for an empty result.
std::string cleanPath(std::string_view path);

}  // namespace twql
