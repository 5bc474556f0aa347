// The OpenAPI 3.1 document of every route, kept as src/api/openapi.json beside the route
// table (api/router.cpp) and compiled into the binary; a test holds the two to each other.
#pragma once

#include <string_view>

#include "http/router.h"

namespace twql::api {

// The document's bytes, as written in src/api/openapi.json.
std::string_view openApiDocument();

// GET /api/v1/openapi.json.
void serveOpenApiDocument(http::Context& c);

}  // namespace twql::api
