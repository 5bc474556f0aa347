// Set-up chores of the browser tests that need the product's own code:
//   twql_browser_fixture database SERVER_URL NAME   creates database NAME with the schema,
//                                                   prints its URL
//   twql_browser_fixture drop SERVER_URL NAME       drops database NAME, if it exists
//   twql_browser_fixture hash PASSWORD              prints the administrator hash
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "auth/bcrypt.h"
#include "db/pool.h"
#include "db/schema.h"
#include "support/test_database.h"

namespace {

int fail(std::string_view what) {
    std::fprintf(stderr, "twql_browser_fixture: %.*s\n", static_cast<int>(what.size()), what.data());
    return 1;
}

int makeDatabase(const std::string& serverUrl, const std::string& name) {
    auto admin = twql::db::Pool::create(serverUrl);
    if (!admin) return fail(admin.error().message);
    // The name comes from the harness (letters, digits, underscores); quoted all the same.
    if (auto made = (*admin)->exec(fmt::format("CREATE DATABASE \"{}\"", name)); !made)
        return fail(made.error().message);
    (*admin)->close();
    const std::string url = twql::test::urlWithDatabase(serverUrl, name);
    auto pool = twql::db::Pool::create(url);
    if (!pool) return fail(pool.error().message);
    if (auto schema = twql::db::InitializeSchema(**pool); !schema) return fail(schema.error().message);
    (*pool)->close();
    std::printf("%s\n", url.c_str());
    return 0;
}

int dropDatabase(const std::string& serverUrl, const std::string& name) {
    auto admin = twql::db::Pool::create(serverUrl);
    if (!admin) return fail(admin.error().message);
    auto dropped = (*admin)->exec(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name));
    (*admin)->close();
    return dropped ? 0 : fail(dropped.error().message);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "database" && argc == 4) return makeDatabase(argv[2], argv[3]);
    if (command == "drop" && argc == 4) return dropDatabase(argv[2], argv[3]);
    if (command == "hash" && argc == 3) {
        auto hash = twql::auth::hashPassword(argv[2]);
        if (!hash) return fail(hash.error().message);
        std::printf("%s\n", hash->c_str());
        return 0;
    }
    return fail("usage: database SERVER_URL NAME | drop SERVER_URL NAME | hash PASSWORD");
}
