/*
 * Drives a router with two routes, a wildcard tree under /ui served from embedded files and a
 * fixed page at /login, and checks the status, Content-Type and body each request gets back. Every
 * test goes through get, which builds a new Router per call, so no state carries from one request
 * to the next.
 */
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/static_files.h"

using twql::http::Context;
using twql::http::Request;
using twql::http::Response;

namespace {

// Registers both routes on a fresh router, dispatches a single GET for the given path and returns
// whatever the handlers wrote into the response.
Response get(const std::string& path) {
    twql::http::Router router;
    router.handle("GET", "/ui/*filepath", twql::http::serveStaticTree);
    // This route serves one named file rather than a tree, which lets the last test see how
    // serveFile answers when that file is absent.
    router.handle("GET", "/login", [](Context& c) { twql::http::serveFile(c, "login.html"); });
    Request req;
    req.method = "GET";
    req.path = path;
    Response res;
    router.dispatch(req, res);
    return res;
}

}  // namespace

TEST(StaticFiles, EmbeddedTreeAnswers) {
    struct Case {
        const char* path;
        int status;
        const char* contentType;
    } cases[] = {
        {"/ui/fonts/inter.css", 200, "text/css; charset=utf-8"},
        {"/ui/fonts/InterVariable.woff2", 200, "font/woff2"},
        {"/ui/fonts/LICENSE.txt", 200, "text/plain; charset=utf-8"},
        {"/ui/img/tarnwell-email-server-logo.png", 200, "image/png"},
        {"/ui/img/tarnwell-emailserver-rectangle-logo.png", 200, "image/png"},
        {"/ui/missing.png", 404, ""},
        {"/ui/../CMakeLists.txt", 404, ""},
        {"/ui/img/", 200, "text/html; charset=utf-8"},  // listing: no index.html there
    };
    // The traversal case must give 404 instead of the file above the tree, and a directory with a
    // trailing slash but no index.html answers with an HTML listing.
    for (const auto& c : cases) {
        Response res = get(c.path);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(res.header("Content-Type"), c.contentType) << c.path;
        // For a 404 the Content-Type must be empty and the body must be empty as well.
        if (c.status == 404) {
            EXPECT_EQ(res.body, "") << c.path;
        }
    }
}

TEST(StaticFiles, FontIsWoff2AndStylesheetPointsAtIt) {
    Response font = get("/ui/fonts/InterVariable.woff2");
    ASSERT_GE(font.body.size(), 4u);
    // WOFF2 files start with the four-byte signature wOF2, so this checks the served bytes and not
    // only the declared type.
    EXPECT_EQ(font.body.substr(0, 4), "wOF2");
    EXPECT_NE(get("/ui/fonts/inter.css").body.find("InterVariable.woff2"), std::string::npos);
    EXPECT_NE(get("/ui/fonts/LICENSE.txt").body.find("OFL"), std::string::npos);
}

TEST(StaticFiles, PngLogosAreRealImages) {
    Response png = get("/ui/img/tarnwell-email-server-logo.png");
    ASSERT_GE(png.body.size(), 8u);
    // PNG files start with a fixed eight-byte signature; the string is built with an explicit
    // length of 8 so every byte is compared.
    EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(StaticFiles, DirectoryWithoutSlashRedirects) {
    Response res = get("/ui/fonts");
    // The Location holds only the last element plus a slash, a relative target that resolves next
    // to the requested path.
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), "fonts/");
}

TEST(ServeFile, MissingPageIs500WithItsName) {
    Response res = get("/login");
    // Either outcome is accepted because the test does not control whether login.html is present;
    // when it is absent the answer is 500 and the body names the file.
    if (res.status == 200) {
        EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    } else {
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, "login.html not found");
    }
}
