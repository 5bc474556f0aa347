// The HTTP server's access log: one line per answered request on standard output.
#pragma once

#include <chrono>
#include <string>

#include "http/request.h"

namespace twql::http {

// "[HTTP] <time> | <status> | <latency> | <client> | <method> "<path>"" and a newline.
// Method and path come from the client: escaped, so they cannot forge a line.
std::string accessLine(const Request& req, int status, std::chrono::nanoseconds latency);

}  // namespace twql::http
