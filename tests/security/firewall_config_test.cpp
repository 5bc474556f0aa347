// The stored firewall configuration: its exact file text, decoding, the default rule set,
// and loading and saving under the host root.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "security/firewall_config.h"
#include "support/temp_root.h"

using twql::security::DefaultFirewallConfig;
using twql::security::FirewallConfig;
using twql::security::firewallConfigText;
using twql::security::parseFirewallConfig;
using twql::security::PortRule;

namespace {

// Relative to the test root, which loading and saving use as the host root; their messages name
// the same file from /etc.
const char* kFile = "etc/tarnwell-quayline/firewall.json";

FirewallConfig sample() {
    // Covers all three allowed_ips states, a filled list, an empty list and null, plus a service
    // whose <, & and > must be escaped.
    return FirewallConfig{{
        PortRule{993, "Dovecot", "IMAPS", "restrict", std::vector<std::string>{"192.0.2.0/24", "198.51.100.7"}},
        PortRule{25, "<Postfix & co>", "SMTP", "block", std::vector<std::string>{}},
        PortRule{8080, "Admin Panel", "", "allow", std::nullopt},
    }};
}

}  // namespace

TEST(FirewallConfigText, IndentedEscapedAndWithoutFinalLineBreak) {
    const std::string want = R"({
  "ports": [
    {
      "port": 993,
      "service": "Dovecot",
      "description": "IMAPS",
      "policy": "restrict",
      "allowed_ips": [
        "192.0.2.0/24",
        "198.51.100.7"
      ]
    },
    {
      "port": 25,
      "service": "\u003cPostfix \u0026 co\u003e",
      "description": "SMTP",
      "policy": "block",
      "allowed_ips": []
    },
    {
      "port": 8080,
      "service": "Admin Panel",
      "description": "",
      "policy": "allow",
      "allowed_ips": null
    }
  ]
})";
    EXPECT_EQ(firewallConfigText(sample()), want);
    EXPECT_EQ(firewallConfigText(FirewallConfig{}), "{\n  \"ports\": []\n}");
}

// Decoding the written text must give back an equal config, with null staying nullopt and []
// staying an empty vector.
TEST(FirewallConfigText, ReadsBackAsWrittenKeepingNullApartFromEmpty) {
    auto back = parseFirewallConfig(firewallConfigText(sample()));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sample());
    EXPECT_FALSE(back->Ports[2].AllowedIPs.has_value());
    ASSERT_TRUE(back->Ports[1].AllowedIPs.has_value());
    EXPECT_TRUE(back->Ports[1].AllowedIPs->empty());
}

// Each default rule is allow with an empty list, not null, and carries the service and description
// below, in this order.
TEST(FirewallConfigText, DefaultHasTheEightPortsInOrder) {
    struct Row {
        int64_t port;
        const char* service;
        const char* description;
    } rows[] = {
        {25, "Postfix", "SMTP"},   {587, "Postfix", "SMTP Submission"}, {465, "Postfix", "SMTPS"},
        {143, "Dovecot", "IMAP"},  {993, "Dovecot", "IMAPS"},           {110, "Dovecot", "POP3"},
        {995, "Dovecot", "POP3S"}, {8080, "Admin Panel", "HTTP Admin"},
    };
    FirewallConfig def = DefaultFirewallConfig();
    ASSERT_EQ(def.Ports.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(def.Ports[i], (PortRule{rows[i].port, rows[i].service, rows[i].description, "allow",
                                          std::vector<std::string>{}}))
            << i;
    }
    // A fresh copy each time: changing one leaves the next alone.
    def.Ports.clear();
    EXPECT_EQ(DefaultFirewallConfig().Ports.size(), 8u);
}

// Decoding is lenient about absence and strict about types: a missing or null field keeps its
// default, unknown keys are ignored, a null port entry becomes a default PortRule and a null
// address becomes ""; ports such as -5 and 70000 and the policy "Block" pass unchanged.
TEST(FirewallConfigDecode, TypesAreCheckedAndNullsLeaveFieldsEmpty) {
    struct Good {
        const char* text;
        FirewallConfig want;
    } good[] = {
        {"{}", {}},
        {R"({"ports": null})", {}},
        {R"({"ports": [], "extra": 1})", {}},
        {R"({"ports": [{"port": 25, "unknown": true}]})", {{PortRule{25, "", "", "", std::nullopt}}}},
        {R"({"ports": [{"port": -5, "policy": "Block", "allowed_ips": ["a", null]}]})",
         {{PortRule{-5, "", "", "Block", std::vector<std::string>{"a", ""}}}}},
        {R"({"ports": [null, {"port": 70000, "service": null}]})",
         {{PortRule{}, PortRule{70000, "", "", "", std::nullopt}}}},
    };
    for (const auto& c : good) {
        auto got = parseFirewallConfig(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }

    // Messages are compared by prefix because the invalid JSON ones go on with parser detail;
    // field names carry their index path, as in ports[1].port, and a number beyond int64_t is out
    // of range rather than not an integer.
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"", "invalid JSON: "},
        {"{\"ports\": [", "invalid JSON: "},
        {"[]", "firewall config must be a JSON object"},
        {R"({"ports": 5})", "field \"ports\" must be an array"},
        {R"({"ports": [7]})", "field \"ports[0]\" must be an object"},
        {R"({"ports": [{}, {"port": "25"}]})", "field \"ports[1].port\" must be an integer"},
        {R"({"ports": [{"port": 1.5}]})", "field \"ports[0].port\" must be an integer"},
        {R"({"ports": [{"port": 18446744073709551615}]})", "field \"ports[0].port\" is out of range"},
        {R"({"ports": [{"policy": 1}]})", "field \"ports[0].policy\" must be a string"},
        {R"({"ports": [{"allowed_ips": "192.0.2.1"}]})", "field \"ports[0].allowed_ips\" must be an array of strings"},
        {R"({"ports": [{"allowed_ips": [1]}]})", "field \"ports[0].allowed_ips\" must be an array of strings"},
    };
    for (const auto& c : bad) {
        auto got = parseFirewallConfig(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.text << ": " << got.error().message;
    }
}

namespace {

// Creates only the configuration directory, so no file exists until a test writes or saves one.
class FirewallConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "etc/tarnwell-quayline");
    }
    twql::test::TempRoot root;
};

}  // namespace

// A missing file is not an error, and loading does not create it.
TEST_F(FirewallConfigFile, MissingFileReadsAsDefaultWithoutWritingIt) {
    auto loaded = twql::security::LoadFirewallConfig();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, DefaultFirewallConfig());
    EXPECT_FALSE(std::filesystem::exists(root.path() / kFile));
}

// A new file holds exactly the encoded text and gets mode 0640.
TEST_F(FirewallConfigFile, SaveThenLoad) {
    ASSERT_TRUE(twql::security::SaveFirewallConfig(sample()));
    EXPECT_EQ(root.read(kFile), firewallConfigText(sample()));
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto loaded = twql::security::LoadFirewallConfig();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
}

// The file is replaced whole through a fresh temporary file: a link planted in its place is
// replaced itself (its target is never written through), and an existing file keeps its mode.
TEST_F(FirewallConfigFile, SaveReplacesTheFileNeverWritingThroughALink) {
    // A link from the config path to a file elsewhere: after the save the target must be untouched
    // and the path a regular file.
    root.write("victim/passwd", "root:x:0:0\n", 0644);
    std::filesystem::create_symlink(root.path() / "victim/passwd", root.path() / kFile);
    ASSERT_TRUE(twql::security::SaveFirewallConfig(sample()));
    EXPECT_EQ(root.read("victim/passwd"), "root:x:0:0\n");
    EXPECT_FALSE(std::filesystem::is_symlink(root.path() / kFile));
    EXPECT_EQ(root.read(kFile), firewallConfigText(sample()));

    ::chmod((root.path() / kFile).c_str(), 0600);
    // This save replaces a file whose mode was set to 0600 by hand; the new file must carry that
    // mode over.
    ASSERT_TRUE(twql::security::SaveFirewallConfig(DefaultFirewallConfig()));
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() / "etc/tarnwell-quayline"),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left beside it
}

// A malformed file fails the load rather than falling back to the default.
TEST_F(FirewallConfigFile, MalformedFileIsAnError) {
    root.write(kFile, "{not json");
    auto loaded = twql::security::LoadFirewallConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message.starts_with("invalid JSON: ")) << loaded.error().message;
}

// Without the directory the save fails, its message prefixed with the write step and the path
// under /etc.
TEST_F(FirewallConfigFile, SaveWithoutDirectoryFails) {
    std::filesystem::remove_all(root.path() / "etc");
    auto saved = twql::security::SaveFirewallConfig(sample());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("write /etc/tarnwell-quayline/firewall.json: "))
        << saved.error().message;
}
