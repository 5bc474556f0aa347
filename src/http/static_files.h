// Pages and the /ui tree, served from the web tree compiled into the binary.
#pragma once

#include <string_view>

#include "http/router.h"

namespace twql::http {

// Answers with the embedded page dist/<name> as HTML, or 500 "<name> not found".
void serveFile(Context& c, std::string_view name);

// GET/HEAD /ui/*filepath: the embedded tree with content types by extension; a
// directory answers with its index.html or a listing; a missing file 404, empty body.
void serveStaticTree(Context& c);

// Content type chosen from a file name's extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace twql::http
