/*
 * Tests JsonBody binding through a helper that binds the way a handler does: parse the text, bind
 * each field of a Login, then read the error. The cases cover required fields, type and integer
 * checks, the int32 range, and optional targets that tell an absent member from a zero one. They
 * also cover NUL bytes anywhere in the object, reported under the top-level member that holds
 * them, and a nesting limit that must hold even for very deep input. Error messages are compared
 * word for word.
 */
#include <gtest/gtest.h>

#include "http/json_body.h"

using twql::http::JsonBody;
using twql::http::Need;

namespace {

// Absent members keep these defaults: quota stays 0 and active stays true. The optional limit is
// left empty when the member is missing, as the nullable test shows.
struct Login {
    std::string username;
    std::string password;
    int64_t quota = 0;
    std::optional<int32_t> limit;
    bool active = true;
};

// Binds the way a handler does; returns the message or "" on success.
std::string bind(const std::string& text, Login& out) {
    // An empty, malformed, too deeply nested or non-object body, or one with a NUL byte, fails
    // here. Its message is returned before any field is bound.
    auto body = JsonBody::parse(text);
    if (!body) return body.error().message;
    body->string("username", out.username, Need::Required);
    body->string("password", out.password);
    body->int64("quota", out.quota);
    body->int32("limit", out.limit);
    body->boolean("active", out.active);
    // Every binder runs even after one has failed. The expected messages show that error() reports
    // the first failure: {"password":"p"} yields the username error.
    return body->error();
}

}  // namespace

// Unknown members such as "extra" are ignored, and 5.0 binds as an integer because it is integral.
// An empty string counts as missing for a Required field. 3000000000 is above the int32 maximum of
// 2147483647, so it is out of range.
TEST(JsonBody, BindsAndReportsTheFirstBadField) {
    struct Case {
        const char* text;
        const char* wantError;
    } cases[] = {
        {R"({"username":"a","password":"p","quota":5,"limit":null,"active":false,"extra":[1]})", ""},
        {R"({"username":"a","quota":5.0})", ""},
        {R"({"username":""})", "field \"username\" is required"},
        {R"({"password":"p"})", "field \"username\" is required"},
        {R"({"username":7})", "field \"username\" must be a string"},
        {R"({"username":"a","quota":"5"})", "field \"quota\" must be a number"},
        {R"({"username":"a","quota":1.5})", "field \"quota\" must be an integer"},
        {R"({"username":"a","limit":3000000000})", "field \"limit\" is out of range"},
        {R"({"username":"a","active":"yes"})", "field \"active\" must be a boolean"},
        {R"({"username":"a",)", "invalid JSON: malformed request body"},
        {"", "invalid JSON: empty request body"},
        {"[1,2]", "request body must be a JSON object"},
    };
    for (const auto& c : cases) {
        Login l;
        EXPECT_EQ(bind(c.text, l), c.wantError) << c.text;
    }
}

// Both binds go into the same Login. A 0 is stored as a real value, and the later bind without
// "limit" clears it rather than keeping the old 0.
TEST(JsonBody, NullableTargetsDistinguishAbsentFromZero) {
    Login l;
    l.limit = 9;
    ASSERT_EQ(bind(R"({"username":"a","limit":0})", l), "");
    ASSERT_TRUE(l.limit.has_value());
    EXPECT_EQ(*l.limit, 0);
    ASSERT_EQ(bind(R"({"username":"a"})", l), "");
    EXPECT_FALSE(l.limit.has_value());
}

TEST(JsonBody, RefusesNulBytesNamingTheField) {
    // A NUL byte would reach the database driver (or a C interface that cuts there):
    // refused with the top-level member that holds it, nested values included.
    struct Case {
        std::string text;
        std::string wantError;
    } cases[] = {
        {std::string(R"({"username":"a\u0000b"})"), "field \"username\" must not contain a NUL byte"},
        {std::string(R"({"username":"a","password":"\u0000"})"), "field \"password\" must not contain a NUL byte"},
        {std::string(R"({"username":"a","ips":["192.0.2.1","x\u0000"]})"), "field \"ips\" must not contain a NUL byte"},
        {std::string(R"({"username":"a","rules":{"k":{"v":"\u0000"}}})"), "field \"rules\" must not contain a NUL byte"},
        {std::string(R"({"username":"a","x\u0000":1})"), std::string("field \"x") + '\0' + "\" must not contain a NUL byte"},
        {std::string(R"({"username":"a\u0001b"})"), ""},
    };
    for (const auto& c : cases) {
        Login l;
        // c_str() is safe to pass here: the texts spell NUL as the six-character escape, never a
        // raw zero byte, so nothing is cut.
        EXPECT_EQ(bind(c.text.c_str(), l), c.wantError) << c.text;
    }
}

TEST(JsonBody, RefusesDeepNestingWithoutRecursingIntoIt) {
    // 100000 open brackets: the depth limit must be enforced while parsing, so this fails with the
    // nesting message rather than exhausting the stack.
    std::string deep = R"({"username":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    Login l;
    EXPECT_EQ(bind(deep.c_str(), l), "invalid JSON: nesting too deep");

    // Sixty arrays inside the outer object are within the limit.
    std::string fine = R"({"username":"a","x":)" + std::string(60, '[') + std::string(60, ']') + "}";
    EXPECT_EQ(bind(fine.c_str(), l), "");
}
