#include "security/firewall_apply.h"

#include <sys/stat.h>

#include <mutex>

#include "core/host_path.h"
#include "core/process.h"
#include "core/strings.h"

namespace twql::security {

namespace {

// Two rebuilds interleaving their commands would leave a mixed rule set.
std::mutex& applyMutex() {
    static std::mutex mu;
    return mu;
}

// A tool that never fails a delete must not hold the apply lock for ever.
constexpr int kMaxJumpDeletes = 1000;

std::vector<std::string> iptables(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"iptables"};
    argv.insert(argv.end(), args);
    return argv;
}

// Runs a command whose result only matters as success or failure.
bool runQuiet(std::vector<std::string> argv) {
    RunOptions options;
    options.argv = std::move(argv);
    options.output = OutputMode::StdoutOnly;
    return runTool(options).has_value();
}

// Runs a command with its output captured; on failure "<context>: <output>: <cause>".
Result<void> runReported(std::vector<std::string> argv, const std::string& context) {
    RunOptions options;
    options.argv = std::move(argv);
    options.output = OutputMode::Combined;
    auto ran = runTool(options);
    if (ran) return {};
    return failf("{}: {}: {}", context, trimSpace(ran.error().output), ran.error().error.message);
}

// Splits one line of an iptables rule listing into its words; values holding spaces are
// written in double quotes with backslash escapes.
std::vector<std::string> listingWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (quoted && c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                word += c;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

bool jumpsToChain(const std::vector<std::string>& words) {
    for (size_t i = 2; i + 1 < words.size(); ++i) {
        const std::string& flag = words[i];
        if ((flag == "-j" || flag == "--jump" || flag == "-g" || flag == "--goto") && words[i + 1] == kFirewallChain)
            return true;
    }
    return false;
}

// A jump left by an earlier configuration for a port no longer listed keeps the chain
// referenced: it could then be emptied but not deleted or recreated. Every INPUT jump
// still there after the configured ports' jumps went is therefore removed too.
void removeOtherChainJumps() {
    RunOptions options;
    options.argv = iptables({"-S", "INPUT"});
    options.output = OutputMode::StdoutOnly;
    auto listed = runTool(options);
    if (!listed) return;
    for (auto& args : chainJumpDeletions(listed->output)) {
        std::vector<std::string> argv{"iptables"};
        argv.insert(argv.end(), args.begin(), args.end());
        runQuiet(std::move(argv));
    }
}

}  // namespace

std::vector<std::vector<std::string>> chainJumpDeletions(std::string_view listing) {
    std::vector<std::vector<std::string>> deletions;
    for (const std::string& line : splitLines(listing)) {
        auto words = listingWords(line);
        if (words.size() < 4 || words[0] != "-A" || words[1] != "INPUT" || !jumpsToChain(words)) continue;
        words[0] = "-D";
        deletions.push_back(std::move(words));
    }
    return deletions;
}

Result<void> ApplyFirewall(const FirewallConfig& config) {
    std::lock_guard lock(applyMutex());
    const std::string chain(kFirewallChain);

    // Phase 1: this configuration's jumps, duplicates from earlier runs included, then any
    // other jump to the chain.
    for (const PortRule& rule : config.Ports) {
        std::string port = std::to_string(rule.Port);
        for (int i = 0; i < kMaxJumpDeletes; ++i)
            if (!runQuiet(iptables({"-D", "INPUT", "-p", "tcp", "--dport", port, "-j", chain}))) break;
    }
    removeOtherChainJumps();

    // Phase 2: the chain from nothing.
    runQuiet(iptables({"-F", chain}));
    runQuiet(iptables({"-X", chain}));
    if (auto created = runReported(iptables({"-N", chain}), "create chain " + chain); !created) return created;

    // Phase 3: per port, the jump, then the rules of its policy. Failures of the policy
    // rules are ignored, so one bad address loses only its own rule.
    for (const PortRule& rule : config.Ports) {
        std::string port = std::to_string(rule.Port);
        if (auto jumped = runReported(iptables({"-A", "INPUT", "-p", "tcp", "--dport", port, "-j", chain}),
                                      "INPUT jump port " + port);
            !jumped)
            return jumped;
        if (rule.Policy == "block") {
            runQuiet(iptables({"-A", chain, "-p", "tcp", "--dport", port, "-j", "DROP"}));
        } else if (rule.Policy == "restrict") {
            for (const std::string& entry : rule.AllowedIPs.value_or(std::vector<std::string>{})) {
                std::string source(trimSpace(entry));
                if (source.empty()) continue;
                runQuiet(iptables({"-A", chain, "-s", source, "-p", "tcp", "--dport", port, "-j", "ACCEPT"}));
            }
            runQuiet(iptables({"-A", chain, "-p", "tcp", "--dport", port, "-j", "DROP"}));
        } else {
            runQuiet(iptables({"-A", chain, "-p", "tcp", "--dport", port, "-j", "RETURN"}));
        }
    }
    return {};
}

std::string FirewallStatus() {
    RunOptions options;
    options.argv = iptables({"-L", std::string(kFirewallChain), "-n", "-v", "--line-numbers"});
    options.output = OutputMode::StdoutOnly;
    auto listed = runTool(options);
    if (!listed) return std::string(kFirewallNotActive);
    return std::string(trimSpace(listed->output));
}

void applySavedFirewall(Logger& log) {
    struct stat st {};
    if (::stat(hostPath(kFirewallConfigPath).c_str(), &st) != 0) return;
    auto config = LoadFirewallConfig();
    if (!config) return;
    if (auto applied = ApplyFirewall(*config); !applied)
        log.Error("firewall apply on startup: {}", applied.error().message);
    else
        log.Server("Firewall rules applied ({} ports)", config->Ports.size());
}

}  // namespace twql::security
