// The sender transport writer: the exact map text, one master.cf entry per address (never
// twice), the IPv6 form, the commands run, and where each failure stops the operation.
#include "mailconf/sender_transport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::FakeTools;
using test::TempRoot;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr const char* kBaseMaster = "smtp      inet  n       -       y       -       -       smtpd\n";
const Calls kCallsWithAddresses = {
    {"postconf", {"-e", "sender_dependent_default_transport_maps = hash:/etc/postfix/sender_transport"}},
    {"postmap", {"/etc/postfix/sender_transport"}},
    {"postfix", {"reload"}},
};
const Calls kCallsWithoutAddresses = {
    {"postmap", {"/etc/postfix/sender_transport"}},
    {"postfix", {"reload"}},
};

std::string entry(const std::string& name, const std::string& option) {
    return "\n" + name + " unix - - n - - smtp\n    -o " + option + "\n";
}

class SenderTransport : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the stand-ins: a host with Postfix installed must not answer.
        ::setenv("PATH", tools.dir().c_str(), 1);
        for (const char* tool : {"postconf", "postmap", "postfix"}) tools.add(tool);
        root.write("etc/postfix/master.cf", kBaseMaster);
    }

    std::string map() const { return root.read("etc/postfix/sender_transport"); }
    std::string master() const { return root.read("etc/postfix/master.cf"); }

    TempRoot root;
    FakeTools tools;
};

TEST(TransportName, ReplacesDotsAndColons) {
    const std::pair<std::string, std::string> cases[] = {
        {"203.0.113.7", "smtp_203_0_113_7"},
        {"2001:db8::5", "smtp_2001_db8__5"},
        {"::ffff:192.0.2.1", "smtp___ffff_192_0_2_1"},
        {"fe80::1", "smtp_fe80__1"},
    };
    for (const auto& [address, name] : cases) EXPECT_EQ(transportName(address), name) << address;
}

TEST_F(SenderTransport, WritesExactMapAndOneEntryPerAddress) {
    std::map<std::string, std::string> domains = {
        {"a.example", "203.0.113.7"},
        {"b.example", "203.0.113.7"},
        {"c.example", ""},
        {"d.example", "198.51.100.2"},
    };
    ASSERT_TRUE(ApplyTransportConfig(domains));

    EXPECT_EQ(map(),
              "@a.example\tsmtp_203_0_113_7\n"
              "@b.example\tsmtp_203_0_113_7\n"
              "@d.example\tsmtp_198_51_100_2\n");
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "etc/postfix/sender_transport").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(master(), std::string(kBaseMaster) + entry("smtp_203_0_113_7", "smtp_bind_address=203.0.113.7") +
                            entry("smtp_198_51_100_2", "smtp_bind_address=198.51.100.2"));
    EXPECT_EQ(tools.allCalls(), kCallsWithAddresses);
}

TEST_F(SenderTransport, SecondCallAppendsNothingAndMapFollowsDomains) {
    std::map<std::string, std::string> domains = {{"a.example", "203.0.113.7"}, {"b.example", "198.51.100.2"}};
    ASSERT_TRUE(ApplyTransportConfig(domains));
    const std::string afterFirst = master();
    ASSERT_TRUE(ApplyTransportConfig(domains));
    EXPECT_EQ(master(), afterFirst);

    // A domain gone: its line leaves the map, its transport stays in master.cf.
    domains.erase("b.example");
    ASSERT_TRUE(ApplyTransportConfig(domains));
    EXPECT_EQ(map(), "@a.example\tsmtp_203_0_113_7\n");
    EXPECT_EQ(master(), afterFirst);
}

TEST_F(SenderTransport, LongerNameDoesNotHideShorterOne) {
    ASSERT_TRUE(ApplyTransportConfig({{"a.example", "10.0.0.10"}}));
    ASSERT_TRUE(ApplyTransportConfig({{"a.example", "10.0.0.10"}, {"b.example", "10.0.0.1"}}));
    EXPECT_EQ(master(), std::string(kBaseMaster) + entry("smtp_10_0_0_10", "smtp_bind_address=10.0.0.10") +
                            entry("smtp_10_0_0_1", "smtp_bind_address=10.0.0.1"));
}

TEST_F(SenderTransport, IPv6AddressUsesItsOwnBindParameter) {
    ASSERT_TRUE(ApplyTransportConfig({{"six.example", "2001:db8::5"}, {"four.example", "192.0.2.9"}}));
    EXPECT_EQ(map(), "@four.example\tsmtp_192_0_2_9\n@six.example\tsmtp_2001_db8__5\n");
    EXPECT_EQ(master(), std::string(kBaseMaster) + entry("smtp_192_0_2_9", "smtp_bind_address=192.0.2.9") +
                            entry("smtp_2001_db8__5", "smtp_bind_address6=2001:db8::5"));
}

TEST_F(SenderTransport, WithoutAddressesMapIsEmptyAndPostconfNotRun) {
    root.write("etc/postfix/sender_transport", "@old.example\tsmtp_1_2_3_4\n");
    ASSERT_TRUE(ApplyTransportConfig({{"a.example", ""}, {"b.example", ""}}));
    EXPECT_EQ(map(), "");
    EXPECT_EQ(master(), kBaseMaster);
    EXPECT_EQ(tools.allCalls(), kCallsWithoutAddresses);

    tools.clearCalls();
    ASSERT_TRUE(ApplyTransportConfig({}));
    EXPECT_EQ(map(), "");
    EXPECT_EQ(tools.allCalls(), kCallsWithoutAddresses);
}

TEST_F(SenderTransport, FailingOrMissingToolsDoNotFailTheOperation) {
    tools.respond("postconf", "", "postconf: fatal\n", 1);
    tools.respond("postmap", "", "postmap: fatal\n", 1);
    tools.remove("postfix");
    ASSERT_TRUE(ApplyTransportConfig({{"a.example", "203.0.113.7"}}));
    EXPECT_EQ(map(), "@a.example\tsmtp_203_0_113_7\n");
    EXPECT_EQ(tools.calls("postmap").size(), 1u);
}

TEST_F(SenderTransport, UnwritableMapStopsBeforeAnythingElse) {
    std::filesystem::create_directories(root.path() / "etc/postfix/sender_transport");  // a directory
    auto r = ApplyTransportConfig({{"a.example", "203.0.113.7"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write sender_transport: rename /etc/postfix/sender_transport: is a directory");
    EXPECT_EQ(master(), kBaseMaster);
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(SenderTransport, MissingMasterCfIsSkippedAndNotCreated) {
    std::filesystem::remove(root.path() / "etc/postfix/master.cf");
    ASSERT_TRUE(ApplyTransportConfig({{"a.example", "203.0.113.7"}}));
    EXPECT_EQ(map(), "@a.example\tsmtp_203_0_113_7\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/postfix/master.cf"));
    EXPECT_EQ(tools.allCalls(), kCallsWithAddresses);
}

// master.cf readable but not writable needs a process without root's override: a child
// drops to an unprivileged user and reports the result through its exit status and a file.
TEST_F(SenderTransport, UnwritableMasterCfIsReturnedAndNothingRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(root.path() / "etc", std::filesystem::perms(0755));
    std::filesystem::permissions(root.path() / "etc/postfix", std::filesystem::perms(0777));
    std::filesystem::permissions(root.path() / "etc/postfix/master.cf", std::filesystem::perms(0444));
    // The stand-in tools must still be able to record a call, should the code make one.
    std::filesystem::permissions(tools.dir().parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(tools.dir().parent_path() / "calls.log", std::filesystem::perms(0666));
    std::filesystem::path report = root.path() / "etc/postfix/report";

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        auto r = ApplyTransportConfig({{"a.example", "203.0.113.7"}});
        FILE* f = std::fopen(report.c_str(), "w");
        if (f) {
            std::fputs(r ? "ok" : r.error().message.c_str(), f);
            std::fclose(f);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::readFile(report), "chown /etc/postfix/master.cf: operation not permitted");
    EXPECT_EQ(map(), "@a.example\tsmtp_203_0_113_7\n");  // written before master.cf was tried
    EXPECT_EQ(master(), kBaseMaster);
    EXPECT_TRUE(tools.allCalls().empty());
}

// Requests that arrive together must not both find the entry missing and append it twice.
// The tools are taken away so that each call is file work only and the calls overlap.
TEST_F(SenderTransport, ConcurrentCallsAddEachEntryOnce) {
    for (const char* tool : {"postconf", "postmap", "postfix"}) tools.remove(tool);
    const std::string want = std::string(kBaseMaster) + entry("smtp_203_0_113_7", "smtp_bind_address=203.0.113.7");
    for (int round = 0; round < 100; ++round) {
        root.write("etc/postfix/master.cf", kBaseMaster);
        std::latch start(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&start] {
                start.arrive_and_wait();
                (void)ApplyTransportConfig({{"a.example", "203.0.113.7"}});
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(master(), want) << "round " << round;
    }
}

}  // namespace
}  // namespace twql::mailconf
