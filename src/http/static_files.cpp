/*
 * Serves the web tree compiled into the binary. serveFile answers a named page as HTML.
 * serveStaticTree maps the /ui wildcard path onto embeddedFiles(): a file gets a type from
 * contentTypeFor, and a directory gets its index.html or a generated listing. The tree stores only
 * files, so directories are derived from path prefixes.
 */
#include "http/static_files.h"

#include <set>
#include <string>

#include "http/embedded_files.h"

namespace twql::http {

namespace {

// A linear scan over every embedded file; the first exact path match wins, and nullptr means none
// matched.
const EmbeddedFile* findFile(std::string_view path) {
    for (const EmbeddedFile& f : embeddedFiles())
        if (f.path == path) return &f;
    return nullptr;
}

// Entries directly under dir ("" for the root, else "fonts/"): files and sub-directories.
std::set<std::string> listDirectory(std::string_view dir) {
    std::set<std::string> entries;
    for (const EmbeddedFile& f : embeddedFiles()) {
        // The root's empty prefix matches every file.
        if (f.path.substr(0, dir.size()) != dir) continue;
        std::string_view rest = f.path.substr(dir.size());
        size_t slash = rest.find('/');
        // With dir "fonts/", path "fonts/a/b.woff2" adds "a/" and "fonts/x.woff" adds "x.woff".
        // The set drops duplicates and sorts the listing.
        entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
    }
    return entries;
}

// The quotes are escaped too, because each name is written both inside an href attribute and as
// link text.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
    auto dot = name.rfind('.');
    // The extension keeps its dot and is matched case-sensitively, so "x.tar.gz", "README" and
    // "a.PNG" all fall through to octet-stream.
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

void serveFile(Context& c, std::string_view name) {
    const EmbeddedFile* f = findFile(name);
    if (f == nullptr) {
        c.res.text(500, "text/plain; charset=utf-8", std::string(name) + " not found");
        return;
    }
    c.res.data(200, "text/html; charset=utf-8", f->data);
}

void serveStaticTree(Context& c) {
    std::string path = c.req.param("filepath");  // begins with "/"
    // Collapse to a clean relative path; ".." can never climb out of an in-memory tree,
    // but a path that tries is simply not found.
    std::string rel = path.empty() ? std::string() : path.substr(1);
    // This also refuses names that merely contain "..", such as "a..b".
    if (rel.find("..") != std::string::npos || rel.find("//") != std::string::npos) {
        c.res.empty(404);
        return;
    }
    bool isDirRequest = rel.empty() || rel.back() == '/';
    if (!isDirRequest) {
        if (const EmbeddedFile* f = findFile(rel)) {
            c.res.data(200, contentTypeFor(rel), f->data);
            return;
        }
        // A directory named without its slash is sent to the slashed form.
        if (!listDirectory(rel + "/").empty()) {
            // For "/ui/fonts", base is "fonts" and Location is the relative "fonts/", which
            // resolves beside the request path.
            std::string base = path.substr(path.rfind('/') + 1);
            c.res.redirect(301, base + "/");
            return;
        }
        c.res.empty(404);
        return;
    }
    if (const EmbeddedFile* index = findFile(rel + "index.html")) {
        c.res.data(200, "text/html; charset=utf-8", index->data);
        return;
    }
    std::set<std::string> entries = listDirectory(rel);
    // The root is still listed when empty; an unknown sub-directory answers 404.
    if (entries.empty() && !rel.empty()) {
        c.res.empty(404);
        return;
    }
    std::string listing = "<pre>\n";
    for (const std::string& e : entries) listing += "<a href=\"" + htmlEscape(e) + "\">" + htmlEscape(e) + "</a>\n";
    listing += "</pre>\n";
    c.res.text(200, "text/html; charset=utf-8", std::move(listing));
}

}  // namespace twql::http
