// One policy delegation request as this server reads it: the six attributes it acts on,
// filled line by line from Postfix's "name=value" stream. Every other attribute is
// dropped at parse time, so a request costs no allocation once a connection is warm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace twql::policy {

struct Request {
    std::string request;              // "smtpd_access_policy" for the requests we judge
    std::string sasl_username;        // empty: unauthenticated client
    std::string encryption_protocol;  // empty: no TLS on the session
    std::string size;                 // announced message size, decimal
    std::string recipient_count;      // recipients accepted so far, decimal
    std::string instance;             // one value per message

    // Empties every attribute but keeps the buffers for the next request.
    void clear();

    // Takes one non-empty line. The first "=" splits name and value when it is not the
    // first character; a later line with the same name replaces the value. Lines without
    // "=", or starting with it, are ignored.
    void applyLine(std::string_view line);
};

// A decimal integer as Postfix writes it (optional sign); anything unreadable, or out of
// range, reads as 0.
std::int64_t decimalOrZero(std::string_view text);

}  // namespace twql::policy
