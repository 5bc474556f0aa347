/*
 * Answers with the compiled-in OpenAPI document as a JSON 200 body.
 */
#include "api/openapi.h"

namespace twql::api {

void serveOpenApiDocument(http::Context& c) { c.res.data(200, http::kJsonContentType, openApiDocument()); }

}  // namespace twql::api
