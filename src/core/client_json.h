// JSON documents from clients (request bodies, a backup to restore) parsed with the guards
// every such body gets. Used by the request binder and the backup reader.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"

namespace twql {

// Objects and arrays nested deeper than this are refused; no document we read comes close.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses a document, refusing what no body of ours needs: nesting deeper than
// kMaxJsonDepth ("invalid JSON: nesting too deep"; a deep array costs stack and memory
// before anyone looks at it) and a NUL byte in any string or key ('field "x" must not
// contain a NUL byte', x the top-level member it is under; the database driver and the C
// interfaces would cut there). Malformed text: "invalid JSON: malformed request body", or
// "invalid JSON: empty request body".
Result<Json> parseClientJson(std::string_view text);

}  // namespace twql
