// Turns libpq's failures into Error values: server errors as
// "ERROR: <message> (SQLSTATE <code>)" with the SQLSTATE as code, client-side texts folded
// onto one log line. Used only inside the database layer.
#pragma once

#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "core/error.h"
#include "db/error_codes.h"

namespace twql::db {

// Trims the text and folds every run of white space that contains a newline, carriage
// return or tab into one blank, so libpq's multi-line messages fit one log line.
std::string foldMessage(std::string_view text);

// The error of a failed result; falls back to the connection's message when the
// result carries no server fields (libpq-generated failures).
Error resultError(const PGresult* result, const PGconn* conn);

// The connection's current error text, folded; `fallback` when libpq has none.
Error connectionError(const PGconn* conn, std::string_view fallback = "connection failed");

Error deadlineError();

}  // namespace twql::db
