// The OpenAPI document against the route table: every route has its operation and every
// operation its route, and the document compiled into the binary is the one in the tree.
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/openapi.h"
#include "api/router.h"
#include "core/logger.h"
#include "db/pool_ref.h"
#include "support/temp_dir.h"

using nlohmann::json;

namespace {

// ":id" and "*filepath" segments as the document writes them: "{id}", "{filepath}".
std::string documentPath(const std::string& pattern) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if ((c == ':' || c == '*') && i > 0 && pattern[i - 1] == '/') {
            std::size_t end = pattern.find('/', i);
            // A parameter in the last segment runs to the end of the pattern.
            if (end == std::string::npos) end = pattern.size();
            out += "{" + pattern.substr(i + 1, end - i - 1) + "}";
            // Resume at the '/' so the plain branch copies it.
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 127; it turns the
    // document's lowercase keys, such as "get", into "GET" to match the router's method strings.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(OpenApiDocument, DescribesExactlyTheRoutesOfTheRouter) {
    twql::test::TempDir logs;
    auto logger = twql::Logger::New(logs.path().string());
    ASSERT_TRUE(logger) << logger.error().message;
    // The test reads only the route table below; no request passes through the router.
    twql::Config config{"postgres://nobody@127.0.0.1:1/none", ":0", "key", std::string(40, 'k'), "/var/mail/vhosts"};
    auto pool = std::make_shared<twql::db::PoolRef>(config.DatabaseURL);
    auto router = twql::api::NewRouter(pool, config, **logger, "0", "0", nullptr);

    std::set<std::string> routes;
    // Each route becomes one key such as "DELETE /api/v1/domains/{id}", the same form that is
    // built from the document below.
    for (const auto& r : router->routes()) routes.insert(r.method + " " + documentPath(r.pattern));

    json doc = json::parse(twql::api::openApiDocument());
    // Only these keys of a path item are operations; other keys such as "parameters" or "summary"
    // are skipped.
    static const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
    std::set<std::string> operations;
    for (const auto& [path, item] : doc.at("paths").items())
        for (const auto& [key, operation] : item.items())
            if (methods.contains(key)) operations.insert(upper(key) + " " + path);

    // Checking in both directions names each missing operation and each extra one.
    for (const auto& route : routes) EXPECT_TRUE(operations.contains(route)) << "route without an operation: " << route;
    for (const auto& operation : operations)
        EXPECT_TRUE(routes.contains(operation)) << "operation without a route: " << operation;
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
}

TEST(OpenApiDocument, CompiledInAsWrittenInTheTree) {
    std::ifstream in(std::string(TWQL_SOURCE_DIR) + "/src/api/openapi.json", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or unreadable file reads as empty, so this check stops an empty compiled document
    // from matching it.
    ASSERT_FALSE(written.empty());
    // EXPECT_TRUE reports only the expression on failure, not both documents.
    EXPECT_TRUE(twql::api::openApiDocument() == written);
}

}  // namespace
