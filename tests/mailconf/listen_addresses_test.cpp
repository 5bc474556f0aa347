// Listen addresses of Postfix and Dovecot: what the getters make of the tools' output, and
// what the setters run and write, including where a failure stops them.
#include "mailconf/listen_addresses.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::FakeTools;
using test::TempRoot;
using List = std::vector<std::string>;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

class ListenAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the stand-ins: a host with Postfix or Dovecot installed must not answer.
        ::setenv("PATH", tools.dir().c_str(), 1);
    }

    TempRoot root;
    FakeTools tools;
};

TEST_F(ListenAddresses, PostfixGetterReadsInetInterfaces) {
    struct Case {
        std::string out;
        int status;
        List want;
    } cases[] = {
        {"inet_interfaces = all\n", 0, {"all"}},
        {"inet_interfaces = loopback-only\n", 0, {"loopback-only"}},
        {"inet_interfaces = 192.0.2.1, 192.0.2.2\n", 0, {"192.0.2.1", "192.0.2.2"}},
        {"inet_interfaces =  127.0.0.1 , ,10.0.0.1,\n\n", 0, {"127.0.0.1", "10.0.0.1"}},
        {"inet_interfaces = all, 10.0.0.1\n", 0, {"all", "10.0.0.1"}},
        {"inet_interfaces =\n", 0, {}},
        {"no equals sign\n", 0, {}},
        {"inet_interfaces = all\n", 1, {}},
    };
    for (const auto& c : cases) {
        tools.respond("postconf", c.out, "", c.status);
        EXPECT_EQ(postfix::GetListenIPs(), c.want) << c.out;
    }
    EXPECT_EQ(tools.calls("postconf").front(), std::vector<std::string>{"inet_interfaces"});
    tools.remove("postconf");
    EXPECT_EQ(postfix::GetListenIPs(), List{});
}

TEST_F(ListenAddresses, DovecotGetterReadsListen) {
    struct Case {
        std::string out;
        int status;
        List want;
    } cases[] = {
        {"listen = *\n", 0, {"*"}},
        {"listen = ::\n", 0, {"*"}},
        {"listen = *, ::\n", 0, {"*", "::"}},
        {"listen = 192.0.2.1,  2001:db8::1 \n", 0, {"192.0.2.1", "2001:db8::1"}},
        {"listen = \n", 0, {}},
        {"listen\n", 0, {}},
        {"listen = *\n", 75, {}},
    };
    for (const auto& c : cases) {
        tools.respond("doveconf", c.out, "", c.status);
        EXPECT_EQ(dovecot::GetListenIPs(), c.want) << c.out;
    }
    EXPECT_EQ(tools.calls("doveconf").front(), std::vector<std::string>{"listen"});
}

TEST_F(ListenAddresses, PostfixSetterRunsPostconfThenRestart) {
    tools.add("postconf");
    tools.add("systemctl");
    ASSERT_TRUE(postfix::SetListenIPs({}));
    ASSERT_TRUE(postfix::SetListenIPs({"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(tools.allCalls(), (Calls{
                                    {"postconf", {"-e", "inet_interfaces = all"}},
                                    {"systemctl", {"restart", "postfix"}},
                                    {"postconf", {"-e", "inet_interfaces = 192.0.2.1, 192.0.2.2"}},
                                    {"systemctl", {"restart", "postfix"}},
                                }));
}

TEST_F(ListenAddresses, PostfixSetterFailures) {
    tools.respond("postconf", "", "postconf: fatal: bad\n", 1);
    tools.add("systemctl");
    auto r = postfix::SetListenIPs({"192.0.2.1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "exit status 1");  // the run's error, never the tool's output
    EXPECT_TRUE(tools.calls("systemctl").empty());

    tools.respond("postconf", "");
    tools.respond("systemctl", "", "failed\n", 5);
    r = postfix::SetListenIPs({"192.0.2.1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "exit status 5");
    EXPECT_EQ(tools.calls("postconf").size(), 2u);

    tools.remove("postconf");
    r = postfix::SetListenIPs({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "\"postconf\": no such program on PATH");
}

TEST_F(ListenAddresses, DovecotSetterWritesFileThenRestarts) {
    tools.add("systemctl");
    std::filesystem::create_directories(root.path() / "etc/dovecot/conf.d");
    const std::string file = "etc/dovecot/conf.d/99-tarnwell-quayline-listen.conf";

    ASSERT_TRUE(dovecot::SetListenIPs({}));
    EXPECT_EQ(root.read(file), "listen = *\n");
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_TRUE(dovecot::SetListenIPs({"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(root.read(file), "listen = 192.0.2.1, 2001:db8::1\n");
    EXPECT_EQ(tools.calls("systemctl"), (std::vector<std::vector<std::string>>{{"restart", "dovecot"},
                                                                              {"restart", "dovecot"}}));

    // A failed restart is reported although the file is already written.
    tools.respond("systemctl", "", "", 1);
    auto r = dovecot::SetListenIPs({"192.0.2.7"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "exit status 1");
    EXPECT_EQ(root.read(file), "listen = 192.0.2.7\n");
}

TEST_F(ListenAddresses, DovecotSetterStopsWhenFileCannotBeWritten) {
    tools.add("systemctl");
    auto r = dovecot::SetListenIPs({"192.0.2.1"});  // no conf.d directory
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "write /etc/dovecot/conf.d/99-tarnwell-quayline-listen.conf: no such file or directory");
    EXPECT_TRUE(tools.calls("systemctl").empty());
}

TEST(ListenAddressCheck, AcceptsAddressesAndNamesOnly) {
    for (const std::string ok : {"all", "loopback-only", "localhost", "mail.example.com", "*", "::", "192.0.2.1",
                                 "2001:db8::1", "[2001:db8::1]", "::ffff:192.0.2.1"})
        EXPECT_TRUE(checkListenAddresses({"192.0.2.9", ok})) << ok;
    const std::string bad[] = {"",          "192.0.2.1\nmydestination = evil", "a b", "1.2.3.4,5.6.7.8",
                               "<file",     std::string("192.0.2.1\0x", 11),   "[192.0.2.1]", "!include x",
                               "$(id)",     "* ",                                "[::1"};
    for (const std::string& entry : bad) {
        auto r = checkListenAddresses({"192.0.2.9", entry});
        ASSERT_FALSE(r) << entry;
        EXPECT_EQ(r.error().message, "ips: invalid listen address \"" + entry + "\"");
    }
}

}  // namespace
}  // namespace twql::mailconf
