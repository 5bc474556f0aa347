// The web tree compiled into the binary at build time (generated from web/dist).
// Read-only; served by the page routes and the /ui static tree.
#pragma once

#include <span>
#include <string_view>

namespace twql::http {

struct EmbeddedFile {
    std::string_view path;  // relative to the tree root, e.g. "fonts/inter.css"
    std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

// The Content-Security-Policy sources ("'sha256-…'") of every inline script and every
// inline style element of the embedded pages, computed when the tree was embedded.
std::span<const std::string_view> inlineScriptHashes();
std::span<const std::string_view> inlineStyleHashes();

}  // namespace twql::http
