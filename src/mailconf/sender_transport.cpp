#include "mailconf/sender_transport.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/process.h"
#include "core/in_place_file.h"
#include "mailconf/postfix_files_lock.h"
#include "mailconf/tool_limit.h"

namespace twql::mailconf {

namespace {

bool isServiceNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Whether `text` names the transport as a whole word. A bare substring test would let
// smtp_10_0_0_10 hide a missing smtp_10_0_0_1.
bool namesTransport(std::string_view text, std::string_view name) {
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        bool startsWord = at == 0 || !isServiceNameChar(text[at - 1]);
        size_t end = at + name.size();
        bool endsWord = end == text.size() || !isServiceNameChar(text[end]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

std::string masterEntry(std::string_view address) {
    // Checked input: an address with ":" is an IPv6 address, which Postfix binds through
    // its own parameter.
    bool ipv6 = address.find(':') != std::string_view::npos;
    return fmt::format("\n{} unix - - n - - smtp\n    -o {}={}\n", transportName(address),
                       ipv6 ? "smtp_bind_address6" : "smtp_bind_address", address);
}

// Runs a Postfix tool with its output going where ours goes; the result is ignored by
// the caller, as a failed compile or reload leaves the previous map in force. The time
// limit matters: these run under postfixFilesLock(), which every reconcile needs too.
void runIgnoringResult(std::vector<std::string> argv) { (void)runBounded(std::move(argv), OutputMode::None); }

}  // namespace

std::string transportName(std::string_view address) {
    std::string name = "smtp_";
    for (char c : address) name += (c == '.' || c == ':') ? '_' : c;
    return name;
}

Result<void> ensureMasterTransport(std::string_view address) {
    auto text = readWholeFile(kMasterCfPath);
    if (!text) return {};
    if (namesTransport(*text, transportName(address))) return {};
    return appendToExisting(kMasterCfPath, masterEntry(address));
}

namespace {

// The body of ApplyTransportConfig; the caller holds postfixFilesLock().
Result<void> applyLocked(const std::map<std::string, std::string>& domainIPs) {
    std::string map;
    std::vector<std::string> addresses;  // distinct, in the order first met
    for (const auto& [domain, address] : domainIPs) {
        if (address.empty()) continue;
        if (!map.empty()) map += '\n';
        map += fmt::format("@{}\t{}", domain, transportName(address));
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    if (!map.empty()) map += '\n';

    if (auto written = writeInPlace(kSenderTransportPath, map, 0644); !written)
        return failWrapped("write sender_transport", written.error());
    for (const std::string& address : addresses)
        if (auto ensured = ensureMasterTransport(address); !ensured) return ensured;

    if (!addresses.empty())
        runIgnoringResult({"postconf", "-e",
                           fmt::format("sender_dependent_default_transport_maps = hash:{}", kSenderTransportPath)});
    runIgnoringResult({"postmap", std::string(kSenderTransportPath)});
    runIgnoringResult({"postfix", "reload"});
    return {};
}

// Requests for an apply, numbered; `served` is the highest number an apply that started
// after it was made has finished.
struct ApplyQueue {
    std::mutex mu;
    std::condition_variable finished;
    uint64_t requested = 0;
    uint64_t served = 0;
    bool running = false;
    Result<void> outcome;
};

ApplyQueue& applyQueue() {
    static ApplyQueue queue;
    return queue;
}

Result<void> applyFrom(const DomainIPSource& readDomainIPs) {
    std::lock_guard guard(postfixFilesLock());
    auto domainIPs = readDomainIPs();
    if (!domainIPs) return failWrapped("read domain addresses", domainIPs.error());
    return applyLocked(*domainIPs);
}

}  // namespace

Result<void> ApplyTransportConfig(const std::map<std::string, std::string>& domainIPs) {
    std::lock_guard guard(postfixFilesLock());
    return applyLocked(domainIPs);
}

Result<void> applyTransportsFrom(const DomainIPSource& readDomainIPs) {
    ApplyQueue& q = applyQueue();
    std::unique_lock lock(q.mu);
    uint64_t ticket = ++q.requested;
    while (q.served < ticket) {
        if (q.running) {
            q.finished.wait(lock);
            continue;
        }
        // This caller runs the next apply for every request made so far.
        q.running = true;
        uint64_t serving = q.requested;
        lock.unlock();
        Result<void> outcome = fail("apply did not finish");
        try {
            outcome = applyFrom(readDomainIPs);
        } catch (...) {
            lock.lock();
            q.running = false;
            q.finished.notify_all();
            throw;
        }
        lock.lock();
        q.running = false;
        q.served = serving;
        q.outcome = std::move(outcome);
        q.finished.notify_all();
    }
    return q.outcome;
}

}  // namespace twql::mailconf
