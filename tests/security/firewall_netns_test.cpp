// ApplyFirewall with the real iptables, inside a network namespace made for the test so
// the host's rules are never touched. Runs only as root with `ip` and iptables present;
// scripts/test sets TWQL_TEST_FIREWALL=required as root, and then a test that cannot run fails.
#include <unistd.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/strings.h"
#include "security/firewall_apply.h"
#include "support/fake_tools.h"

using twql::security::ApplyFirewall;
using twql::security::FirewallConfig;
using twql::security::PortRule;

namespace {

// The real tool, wherever the system keeps it: the fixture's stand-in tools leave the sbin
// directories (where iptables lives) off PATH on purpose.
std::optional<std::string> systemTool(const std::string& name) {
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (auto found = twql::lookPath(std::string(dir) + "/" + name)) return found;
    return std::nullopt;
}

bool mustRun() {
    const char* wanted = std::getenv("TWQL_TEST_FIREWALL");
    return wanted != nullptr && std::string(wanted) == "required";
}

class FirewallNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        auto ip = systemTool("ip");
        auto iptables = systemTool("iptables");
        if (!ip || !iptables) {
            if (mustRun()) FAIL() << "needs ip and iptables";
            GTEST_SKIP() << "needs ip and iptables";
        }
        ip_ = *ip;
        name_ = "twqlfw" + std::to_string(::getpid());
        if (!twql::runOutput({ip_, "netns", "add", name_}, twql::OutputMode::Combined)) {
            if (mustRun()) FAIL() << "cannot create a network namespace";
            GTEST_SKIP() << "cannot create a network namespace";
        }
        created_ = true;
        // Our iptables, as ApplyFirewall finds it on PATH, runs inside the namespace.
        tools_.setBody("iptables", "exec '" + ip_ + "' netns exec " + name_ + " '" + *iptables + "' \"$@\"");
    }
    void TearDown() override {
        if (created_) (void)twql::runOutput({ip_, "netns", "delete", name_}, twql::OutputMode::Combined);
    }

    // `iptables -S <chain>` inside the namespace, one rule per element.
    std::vector<std::string> rules(const std::string& chain) {
        auto out = twql::runOutput({"iptables", "-S", chain}, twql::OutputMode::Combined);
        if (!out) return {"(listing failed: " + out.error().message + ")"};
        return twql::splitLines(*out);
    }
    void iptables(std::vector<std::string> args) {
        args.insert(args.begin(), "iptables");
        auto out = twql::runOutput(args, twql::OutputMode::Combined);
        ASSERT_TRUE(out) << out.error().message;
    }

    twql::test::FakeTools tools_;
    std::string ip_;
    std::string name_;
    bool created_ = false;
};

std::string jump(int port) { return "-A INPUT -p tcp -m tcp --dport " + std::to_string(port) + " -j TWQL_FW"; }
std::string inChain(int port, const std::string& tail) {
    return "-A TWQL_FW -p tcp -m tcp --dport " + std::to_string(port) + " -j " + tail;
}

}  // namespace

TEST_F(FirewallNamespace, DefaultRulesAndReapplyingLeavesOneJumpPerPort) {
    EXPECT_EQ(twql::security::FirewallStatus(), "(chain not active — click Apply to activate firewall)");
    // A rule placed before ours keeps its precedence.
    iptables({"-A", "INPUT", "-i", "lo", "-j", "ACCEPT"});

    auto cfg = twql::security::DefaultFirewallConfig();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(ApplyFirewall(cfg));
        std::vector<std::string> input{"-P INPUT ACCEPT", "-A INPUT -i lo -j ACCEPT"};
        std::vector<std::string> chain{"-N TWQL_FW"};
        for (int port : {25, 587, 465, 143, 993, 110, 995, 8080}) {
            input.push_back(jump(port));
            chain.push_back(inChain(port, "RETURN"));
        }
        EXPECT_EQ(rules("INPUT"), input);
        EXPECT_EQ(rules("TWQL_FW"), chain);
    }
    std::string status = twql::security::FirewallStatus();
    EXPECT_TRUE(status.starts_with("Chain TWQL_FW (8 references)")) << status;
}

TEST_F(FirewallNamespace, RestrictAndBlockAndAChangedPortList) {
    FirewallConfig first{{
        PortRule{2525, "Relay", "", "allow", std::nullopt},
        PortRule{25, "Postfix", "SMTP", "allow", std::vector<std::string>{}},
    }};
    ASSERT_TRUE(ApplyFirewall(first));
    // A duplicate jump left by hand goes too.
    iptables({"-A", "INPUT", "-p", "tcp", "--dport", "25", "-j", "TWQL_FW"});

    // Port 2525 is no longer listed: its jump must not keep the chain from being rebuilt.
    FirewallConfig second{{
        PortRule{993, "Dovecot", "IMAPS", "restrict",
                 std::vector<std::string>{"192.0.2.0/24", "999.1.1.1", " 198.51.100.7 "}},
        PortRule{25, "Postfix", "SMTP", "block", std::vector<std::string>{}},
        PortRule{110, "Dovecot", "POP3", "Block", std::nullopt},
    }};
    ASSERT_TRUE(ApplyFirewall(second));
    EXPECT_EQ(rules("INPUT"), (std::vector<std::string>{"-P INPUT ACCEPT", jump(993), jump(25), jump(110)}));
    EXPECT_EQ(rules("TWQL_FW"), (std::vector<std::string>{
                                    "-N TWQL_FW",
                                    "-A TWQL_FW -s 192.0.2.0/24 -p tcp -m tcp --dport 993 -j ACCEPT",
                                    "-A TWQL_FW -s 198.51.100.7/32 -p tcp -m tcp --dport 993 -j ACCEPT",
                                    inChain(993, "DROP"),
                                    inChain(25, "DROP"),
                                    inChain(110, "RETURN"),
                                }));
}
