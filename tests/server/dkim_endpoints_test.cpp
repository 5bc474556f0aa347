// POST /api/v1/dkim/generate, GET /api/v1/dkim/list and GET /api/v1/dkim through the real
// binary with a stand-in opendkim-genkey: statuses, bodies and the record text as written.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ops/dkim_fake_genkey.h"
#include "tool_server.h"

using nlohmann::json;

namespace {

// Exercises DKIM key generation, listing and display through a running server whose
// opendkim-genkey tool is given the body kFakeGenkeyBody. SetUp installs that body and deletes
// etc/opendkim under the server's root, so each test starts with no keys. It also clears the
// recorded tool calls, so calls() later sees only this test's runs.
class DKIMEndpoints : public twql::test::ToolServerTest {
protected:
    void SetUp() override {
        tools->setBody("opendkim-genkey", twql::test::kFakeGenkeyBody);
        std::filesystem::remove_all(root->path() / "etc/opendkim");
        tools->clearCalls();
    }
};

}  // namespace

TEST_F(DKIMEndpoints, GenerateListAndShow) {
    auto [listedEmpty, emptyBody] = get("/api/v1/dkim/list");
    EXPECT_EQ(listedEmpty, 200);
    EXPECT_EQ(emptyBody, json::parse(R"({"keys":[]})"));

    // Without a selector the key gets selector default. public_key is the text dkimRecordText
    // builds for the same selector and domain. The private key path is reported from /, while the
    // file itself is found under the temp root.
    auto [status, key] = post("/api/v1/dkim/generate", R"({"domain":"example.com"})");
    ASSERT_EQ(status, 201) << key.dump();
    std::string record = twql::test::dkimRecordText("default", "example.com");
    EXPECT_EQ(key, json({{"domain", "example.com"},
                         {"selector", "default"},
                         {"public_key", record},
                         {"private_key_path", "/etc/opendkim/keys/example.com/default.private"}}));
    EXPECT_TRUE(std::filesystem::exists(root->path() / "etc/opendkim/keys/example.com/default.private"));

    auto [s2, second] = post("/api/v1/dkim/generate", R"({"domain":"example.com","selector":"s2024"})");
    EXPECT_EQ(s2, 201) << second.dump();

    // Both keys are listed and the test expects default first. Each entry carries the record under
    // dns_record rather than public_key.
    auto [listed, list] = get("/api/v1/dkim/list");
    EXPECT_EQ(listed, 200);
    ASSERT_EQ(list["keys"].size(), 2u) << list.dump();
    EXPECT_EQ(list["keys"][0], json({{"domain", "example.com"}, {"selector", "default"}, {"dns_record", record}}));
    EXPECT_EQ(list["keys"][1]["selector"], "s2024");

    // Without a selector the query shows the default key.
    auto [shown, show] = get("/api/v1/dkim?domain=example.com");
    EXPECT_EQ(shown, 200);
    EXPECT_EQ(show, json({{"domain", "example.com"}, {"selector", "default"}, {"public_key", record}}));

    // A selector with no .txt file gives 404, and the open error in the message names the path as
    // seen from the root.
    auto [missing, notFound] = get("/api/v1/dkim?domain=example.com&selector=other");
    EXPECT_EQ(missing, 404);
    EXPECT_EQ(notFound["error"],
              "public key not found: open /etc/opendkim/keys/example.com/other.txt: no such file or directory");
}

TEST_F(DKIMEndpoints, RefusalsRunNothing) {
    struct Case {
        const char* body;
        int status;
        const char* error;
    } generateCases[] = {
        {R"({"selector":"x"})", 400, nullptr},
        {R"({"domain":""})", 400, nullptr},
        {"not json", 400, nullptr},
        {R"({"domain":"mail_1.example.com"})", 400, "domain: hostname: label contains invalid character"},
        {R"({"domain":"example.com","selector":"s1.x"})", 400, "selector: must be a single DNS label (no dots)"},
    };
    // A null error means only the status is checked for that body.
    for (const auto& c : generateCases) {
        auto [status, body] = post("/api/v1/dkim/generate", c.body);
        EXPECT_EQ(status, c.status) << c.body;
        if (c.error) {
            EXPECT_EQ(body["error"], c.error) << c.body;
        }
    }
    // Percent-encoded dots and slashes in domain or selector, and an empty domain, are each
    // refused with 400.
    for (const char* query : {"domain=..%2Fetc", "domain=a%2Fb", "domain=example.com&selector=..%2F..%2Fx", "domain="}) {
        auto [status, body] = get(std::string("/api/v1/dkim?") + query);
        EXPECT_EQ(status, 400) << query << " " << body.dump();
    }
    // None of the refusals above ran the tool.
    EXPECT_TRUE(tools->calls("opendkim-genkey").empty());

    // The tool now exits with status 2 and stderr boom. The error reports the exit status, not the
    // stderr text.
    tools->respond("opendkim-genkey", "", "boom\n", 2);
    auto [failed, failure] = post("/api/v1/dkim/generate", R"({"domain":"example.com"})");
    EXPECT_EQ(failed, 500);
    EXPECT_EQ(failure["error"], "opendkim-genkey failed: exit status 2");
}
