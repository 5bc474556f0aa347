// Time values from PostgreSQL as the API writes them, in RFC 3339 form
// ("2025-01-31T23:59:59.1234Z"). The TIMESTAMP columns carry no zone: the server fills
// them with the clock reading of its session's time zone, so they are read back in that
// zone to give the true instant.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/time_zone.h"

namespace twql::store {

// Accepts the server's text of a TIMESTAMP ("2025-01-31 23:59:59.1234"), of a DATE
// ("2025-01-31", midnight) and of a TIMESTAMPTZ ("...+02", "...-05:30", converted to UTC).
// Writes up to nine fractional digits with trailing zeros dropped, and "Z". Zone-less
// text is a reading of `zone`'s clocks.
Result<std::string> rfc3339FromTimestamp(std::string_view text, const db::TimeZone& zone);
// The same in the zone the database's sessions last reported, for a value read without
// its result.
Result<std::string> rfc3339FromTimestamp(std::string_view text);

}  // namespace twql::store
