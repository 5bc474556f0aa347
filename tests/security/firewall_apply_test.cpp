// ApplyFirewall and FirewallStatus against a stand-in iptables: the exact argument
// vectors, in order, for each kind of rule and failure.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/firewall_apply.h"
#include "support/fake_tools.h"

using twql::security::ApplyFirewall;
using twql::security::FirewallConfig;
using twql::security::PortRule;
using Argv = std::vector<std::string>;

namespace {

// Deletes fail (nothing to delete), listings show an INPUT chain without jumps, the rest succeeds.
constexpr const char* kQuietIptables = R"(case "$1" in
    -D) exit 1 ;;
    -S) printf '%s\n' '-P INPUT ACCEPT' ;;
esac
exit 0)";

// Splits on every single space, so a double or trailing space yields an empty element and an empty
// line yields one empty element; "-S INPUT" gives {"-S", "INPUT"}. It cannot keep a quoted
// argument that holds spaces, which is why one expected vector below is written out by hand.
Argv words(const std::string& line) {
    Argv out;
    size_t start = 0;
    // The <= lets the text after the last space through: for "-S INPUT" start reaches 3, find
    // fails, "INPUT" is pushed, start becomes 9 and the loop ends.
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string::npos) space = line.size();
        out.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

// The commands before the per-port rules: one failed delete per port, the listing, the chain.
std::vector<Argv> prologue(const std::vector<int64_t>& ports) {
    std::vector<Argv> out;
    // Deletes come first, one per configured port in config order, because the quiet body fails
    // each at once; a delete that succeeded would be repeated, as DuplicateJumpsAreAllRemoved
    // shows.
    for (auto p : ports) out.push_back(words("-D INPUT -p tcp --dport " + std::to_string(p) + " -j TWQL_FW"));
    // The quiet listing holds only the policy line, so no deletes derived from it follow.
    out.push_back(words("-S INPUT"));
    out.push_back(words("-F TWQL_FW"));
    out.push_back(words("-X TWQL_FW"));
    out.push_back(words("-N TWQL_FW"));
    return out;
}

// Keeps the given order; each line goes through words, so none may hold a quoted argument with
// spaces.
void append(std::vector<Argv>& to, std::initializer_list<std::string> lines) {
    for (const auto& l : lines) to.push_back(words(l));
}

// Service and description are fixed because no iptables argument built from a rule carries them;
// only port, policy and addresses show up in the expected commands.
PortRule rule(int64_t port, std::string policy, std::optional<std::vector<std::string>> ips = std::nullopt) {
    return PortRule{port, "svc", "desc", std::move(policy), std::move(ips)};
}

// Every test starts from the quiet body and may replace it with setBody; calls("iptables") gives
// each invocation's argument vector in order.
class FirewallApply : public ::testing::Test {
protected:
    void SetUp() override { tools.setBody("iptables", kQuietIptables); }
    twql::test::FakeTools tools;
};

}  // namespace

// Every default rule is allow, so each port gets one INPUT jump followed by one RETURN in the
// chain, port after port.
TEST_F(FirewallApply, DefaultConfigurationGivesEightReturnRulesAndJumps) {
    auto cfg = twql::security::DefaultFirewallConfig();
    ASSERT_TRUE(ApplyFirewall(cfg));
    // The order must match DefaultFirewallConfig's, since the commands are compared in sequence.
    std::vector<int64_t> ports{25, 587, 465, 143, 993, 110, 995, 8080};
    auto want = prologue(ports);
    for (auto p : ports) {
        std::string port = std::to_string(p);
        append(want, {"-A INPUT -p tcp --dport " + port + " -j TWQL_FW", "-A TWQL_FW -p tcp --dport " + port + " -j RETURN"});
    }
    EXPECT_EQ(tools.calls("iptables"), want);
}

TEST_F(FirewallApply, EachPolicyGivesItsRules) {
    // Restrict with a mixed list keeps the two real addresses trimmed and skips the blank ones;
    // restrict with null or an empty list leaves only the DROP; "Block" and "" fall back to RETURN
    // like allow.
    FirewallConfig cfg{{
        rule(993, "restrict", std::vector<std::string>{" 192.0.2.0/24 ", "", "  ", "198.51.100.7"}),
        rule(25, "block"),
        rule(587, "Block"),  // policies are compared exactly: this one allows
        rule(143, "restrict", std::nullopt),
        rule(110, "restrict", std::vector<std::string>{}),
        rule(465, ""),
        rule(995, "allow", std::vector<std::string>{"192.0.2.1"}),  // addresses only count under restrict
    }};
    ASSERT_TRUE(ApplyFirewall(cfg));
    auto want = prologue({993, 25, 587, 143, 110, 465, 995});
    append(want, {
                     "-A INPUT -p tcp --dport 993 -j TWQL_FW",
                     "-A TWQL_FW -s 192.0.2.0/24 -p tcp --dport 993 -j ACCEPT",
                     "-A TWQL_FW -s 198.51.100.7 -p tcp --dport 993 -j ACCEPT",
                     "-A TWQL_FW -p tcp --dport 993 -j DROP",
                     "-A INPUT -p tcp --dport 25 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 25 -j DROP",
                     "-A INPUT -p tcp --dport 587 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 587 -j RETURN",
                     "-A INPUT -p tcp --dport 143 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 143 -j DROP",
                     "-A INPUT -p tcp --dport 110 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 110 -j DROP",
                     "-A INPUT -p tcp --dport 465 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 465 -j RETURN",
                     "-A INPUT -p tcp --dport 995 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 995 -j RETURN",
                 });
    EXPECT_EQ(tools.calls("iptables"), want);
}

TEST_F(FirewallApply, RefusedAddressLosesOnlyItsOwnRule) {
    // Padding " $* " with spaces makes the pattern match the address only as a whole argument.
    tools.setBody("iptables", R"(case "$1" in -D) exit 1 ;; esac
[[ " $* " == *" 999.1.1.1 "* ]] && { echo "host/network \`999.1.1.1' not found" >&2; exit 2; }
exit 0)");
    FirewallConfig cfg{{rule(993, "restrict", std::vector<std::string>{"999.1.1.1", "192.0.2.9"}), rule(25, "allow")}};
    ASSERT_TRUE(ApplyFirewall(cfg));
    auto want = prologue({993, 25});
    append(want, {
                     "-A INPUT -p tcp --dport 993 -j TWQL_FW",
                     "-A TWQL_FW -s 999.1.1.1 -p tcp --dport 993 -j ACCEPT",
                     "-A TWQL_FW -s 192.0.2.9 -p tcp --dport 993 -j ACCEPT",
                     "-A TWQL_FW -p tcp --dport 993 -j DROP",
                     "-A INPUT -p tcp --dport 25 -j TWQL_FW",
                     "-A TWQL_FW -p tcp --dport 25 -j RETURN",
                 });
    EXPECT_EQ(tools.calls("iptables"), want);
}

TEST_F(FirewallApply, DuplicateJumpsAreAllRemoved) {
    // Port 25's jump is in INPUT three times; each delete succeeds until none is left.
    auto counter = tools.dir() / "port25-jumps";
    // Deletes succeed only when the sixth argument, the port in "-D INPUT -p tcp --dport N -j
    // TWQL_FW", is 25; the counter starts at 3 when its file is missing and drops by one per
    // success, so the fourth delete for 25 fails and ends the loop.
    tools.setBody("iptables", "counter='" + counter.string() + R"('
if [[ $1 == -D ]]; then
    [[ $6 == 25 ]] || exit 1
    n=$(cat "$counter" 2>/dev/null || echo 3)
    (( n > 0 )) || exit 1
    echo $((n - 1)) > "$counter"
    exit 0
fi
exit 0)");
    ASSERT_TRUE(ApplyFirewall(FirewallConfig{{rule(25, "allow"), rule(587, "allow")}}));
    auto calls = tools.calls("iptables");
    Argv del25 = words("-D INPUT -p tcp --dport 25 -j TWQL_FW");
    Argv del587 = words("-D INPUT -p tcp --dport 587 -j TWQL_FW");
    // Guards the six-element slice below; the calls after the listing are not compared here.
    ASSERT_GE(calls.size(), 6u);
    // Four deletes for 25 (three succeed, the fourth ends the loop), then one for 587, which fails
    // at once.
    EXPECT_EQ((std::vector<Argv>(calls.begin(), calls.begin() + 6)),
              (std::vector<Argv>{del25, del25, del25, del25, del587, words("-S INPUT")}));
}

// Only INPUT rules that send to exactly TWQL_FW, by -j or -g, are deleted, as listed including -m
// tcp; the ACCEPT rules and the jump to TWQL_FW_OTHER stay. These deletes sit between the listing
// and the flush, so nothing in INPUT refers to the chain when -X runs.
TEST_F(FirewallApply, JumpsToTheChainForUnlistedPortsAreRemovedBeforeTheRebuild) {
    tools.setBody("iptables", R"(case "$1" in
    -D) exit 1 ;;
    -S) cat <<'LIST'
-P INPUT ACCEPT
-A INPUT -i lo -j ACCEPT
-A INPUT -p tcp -m tcp --dport 2525 -j TWQL_FW
-A INPUT -s 10.0.0.0/8 -m comment --comment "old \"rule\" here" -j TWQL_FW
-A INPUT -p tcp -m tcp --dport 80 -j ACCEPT
-A INPUT -p tcp -m tcp --dport 8443 -g TWQL_FW
-A INPUT -p tcp -m tcp --dport 81 -j TWQL_FW_OTHER
LIST
    ;;
esac
exit 0)");
    ASSERT_TRUE(ApplyFirewall(FirewallConfig{{rule(25, "allow")}}));
    // The listing's quoted comment arrives as one argument with its inner quotes unescaped, which
    // words cannot express, so that vector is spelled out.
    std::vector<Argv> want{
        words("-D INPUT -p tcp --dport 25 -j TWQL_FW"),
        words("-S INPUT"),
        words("-D INPUT -p tcp -m tcp --dport 2525 -j TWQL_FW"),
        {"-D", "INPUT", "-s", "10.0.0.0/8", "-m", "comment", "--comment", "old \"rule\" here", "-j", "TWQL_FW"},
        words("-D INPUT -p tcp -m tcp --dport 8443 -g TWQL_FW"),
        words("-F TWQL_FW"),
        words("-X TWQL_FW"),
        words("-N TWQL_FW"),
        words("-A INPUT -p tcp --dport 25 -j TWQL_FW"),
        words("-A TWQL_FW -p tcp --dport 25 -j RETURN"),
    };
    EXPECT_EQ(tools.calls("iptables"), want);
}

// The script prints its complaint on stdout and exits 1 on -N; the error joins step, output and
// exit status, and -N is the last call, so no rule is added after it.
TEST_F(FirewallApply, ChainCreationFailureStopsTheApply) {
    tools.setBody("iptables", R"(case "$1" in
    -D) exit 1 ;;
    -N) echo "iptables: Chain already exists."; exit 1 ;;
esac
exit 0)");
    auto applied = ApplyFirewall(FirewallConfig{{rule(25, "allow")}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "create chain TWQL_FW: iptables: Chain already exists.: exit status 1");
    EXPECT_EQ(tools.calls("iptables").back(), words("-N TWQL_FW"));
}

// With no iptables anywhere on PATH the failed deletes and listing do not stop the apply; the
// first reported error comes from creating the chain, with empty output between the colons.
TEST_F(FirewallApply, WithoutIptablesTheChainCannotBeCreated) {
    ::setenv("PATH", tools.dir().c_str(), 1);  // the host's own iptables must not answer
    tools.remove("iptables");
    auto applied = ApplyFirewall(twql::security::DefaultFirewallConfig());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message,
              "create chain TWQL_FW: : \"iptables\": no such program on PATH");
}

// Unlike a refused address, a refused INPUT jump ends the apply: port 25's jump and DROP remain,
// port 70000 gets no chain rule and port 110 nothing beyond its delete.
TEST_F(FirewallApply, RefusedPortStopsAtThatRuleAndKeepsEarlierOnes) {
    // $6 is the port in "-A INPUT -p tcp --dport N -j TWQL_FW", and $2 must be INPUT, so only the
    // jump for 70000 fails and no chain rule is matched.
    tools.setBody("iptables", R"(case "$1" in -D) exit 1 ;; esac
if [[ $1 == -A && $2 == INPUT && $6 == 70000 ]]; then
    echo "iptables v1.8.9 (nf_tables): invalid port/service \`70000' specified"
    exit 2
fi
exit 0)");
    auto applied = ApplyFirewall(FirewallConfig{{rule(25, "block"), rule(70000, "allow"), rule(110, "allow")}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message,
              "INPUT jump port 70000: iptables v1.8.9 (nf_tables): invalid port/service `70000' specified: exit "
              "status 2");
    // All three deletes still run, since every delete happens before any rule is added.
    auto want = prologue({25, 70000, 110});
    append(want, {"-A INPUT -p tcp --dport 25 -j TWQL_FW", "-A TWQL_FW -p tcp --dport 25 -j DROP",
                  "-A INPUT -p tcp --dport 70000 -j TWQL_FW"});
    EXPECT_EQ(tools.calls("iptables"), want);
}

// Surrounding blank lines and leading spaces are trimmed from the listing; a nonzero exit, as when
// the chain is absent, gives the fixed not-active text instead of iptables' message.
TEST_F(FirewallApply, StatusListsTheChainOrSaysItIsNotActive) {
    tools.respond("iptables", "\n  Chain TWQL_FW (8 references)\nnum pkts bytes target\n\n", "", 0);
    EXPECT_EQ(twql::security::FirewallStatus(), "Chain TWQL_FW (8 references)\nnum pkts bytes target");
    EXPECT_EQ(tools.calls("iptables").back(), words("-L TWQL_FW -n -v --line-numbers"));

    tools.respond("iptables", "", "iptables: No chain/target/match by that name.\n", 1);
    EXPECT_EQ(twql::security::FirewallStatus(), "(chain not active — click Apply to activate firewall)");
}

// Reads "iptables -S" text: only INPUT rules whose target is TWQL_FW, written -j or --jump, become
// deletions with -A turned into -D; the -N line, the chain's own rules, FORWARD and other targets
// produce nothing.
TEST(ChainJumpDeletions, OnlyInputJumpsToTheChain) {
    auto got = twql::security::chainJumpDeletions(
        "-P INPUT ACCEPT\n-N TWQL_FW\n-A TWQL_FW -p tcp -m tcp --dport 25 -j RETURN\n"
        "-A FORWARD -j TWQL_FW\n-A INPUT -j TWQL_FW\n-A INPUT -p tcp -m tcp --dport 25 -j ACCEPT\n"
        "-A INPUT -p tcp --jump TWQL_FW\n");
    EXPECT_EQ(got, (std::vector<Argv>{words("-D INPUT -j TWQL_FW"), words("-D INPUT -p tcp --jump TWQL_FW")}));
}
