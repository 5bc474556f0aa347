// The shared bodies of every start/stop/restart and journal endpoint, for the service and
// webmail handler families.
#pragma once

#include <string_view>

#include "http/router.h"
#include "ops/service_control.h"

namespace twql::api {

// 200 {"message": "<unit> started"}; 500 {"error": the tool's output}.
void serviceControl(http::Context& c, ops::UnitAction action, std::string_view unit);
// 200 {"logs": the journal excerpt}; `lines` from the query (1..2000, else 150).
void serviceLogs(http::Context& c, std::string_view unit);

}  // namespace twql::api
