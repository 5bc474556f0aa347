// Time values from PostgreSQL as the API writes them: the TIMESTAMP columns carry no zone
// and are read as UTC instants, written in RFC 3339 form ("2025-01-31T23:59:59.1234Z").
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::store {

// Accepts the server's text of a TIMESTAMP ("2025-01-31 23:59:59.1234"), of a DATE
// ("2025-01-31", midnight) and of a TIMESTAMPTZ ("...+02", "...-05:30", converted to UTC).
// Writes up to nine fractional digits with trailing zeros dropped, and "Z".
Result<std::string> rfc3339FromTimestamp(std::string_view text);

}  // namespace twql::store
