// The structured error body {"error": {"code", "message", "hint"?}} for the endpoints
// that use it.
#pragma once

#include <string_view>

#include "http/router.h"

namespace twql::http {

// Answers with status and an ErrorResponse body (no "hint" when empty) and stops the chain.
void RespondError(Context& c, int status, std::string_view code, std::string_view message,
                  std::string_view hint = {});

}  // namespace twql::http
