// Codes carried by the database layer's errors, so callers can tell causes apart without
// reading texts: a server error's code is its SQLSTATE; the layer's own causes use words.
#pragma once

#include <string_view>

#include "core/error.h"

namespace twql::db {

inline constexpr std::string_view kDeadlineCode = "deadline";      // text: kDeadlineExceeded
inline constexpr std::string_view kNoRowsCode = "no_rows";         // text: kNoRowsText
inline constexpr std::string_view kNoRowsText = "no rows in result set";
inline constexpr std::string_view kClosedPoolCode = "closed";      // the pool was closed
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kQueryCanceled = "57014";

inline bool isNoRows(const Error& e) { return e.code == kNoRowsCode; }
inline bool isDeadline(const Error& e) { return e.code == kDeadlineCode; }
inline bool isUniqueViolation(const Error& e) { return e.code == kUniqueViolation; }

}  // namespace twql::db
