// JSON documents from clients (request bodies, a backup to restore) parsed with the guards
// every such body gets. Used by the request binder and the backup reader.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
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

// What parseClientJsonStreaming hands over: each array that is the value of a streamed
// top-level member announced when it opens, then its elements one at a time.
struct JsonElementReader {
    std::function<void(std::string_view member)> arrayOpened;
    std::function<void(std::string_view member, Json& element)> element;
};

// parseClientJson for documents too large to hold as a tree: the elements of the arrays
// under the named top-level members go to the reader as soon as each is complete and are
// not kept (the member stays in the tree as an empty array); the rest is built as usual.
// The same guards, with the same messages; a failure found after some elements were handed
// over still fails the whole document.
Result<Json> parseClientJsonStreaming(std::string_view text, std::initializer_list<std::string_view> streamedMembers,
                                      const JsonElementReader& reader);

}  // namespace twql
