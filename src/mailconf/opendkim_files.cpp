/*
 * Finds the DKIM keys OpenDKIM can sign with and writes its four configuration files from them.
 * scanDKIMKeys takes the listed keys, drops those whose domain or selector fails the name checks
 * or whose private file is missing, and keeps listing order. writeOpenDKIMConfig then builds the
 * KeyTable and SigningTable lines from that list and writes all four files through atomicWrite.
 */
#include "mailconf/opendkim_files.h"

#include <sys/stat.h>

#include "core/config.h"
#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/name_checks.h"
#include "core/log_text.h"
#include "mailconf/managed_file.h"
#include "ops/dkim_keys.h"

namespace twql::mailconf {

namespace {

// Every one of the four files gets this mode, whatever it had before.
constexpr mode_t kFileMode = 0640;

constexpr std::string_view kOpenDKIMConf =
    "Syslog              yes\n"
    "UMask               002\n"
    "Mode                sv\n"
    "SignatureAlgorithm  rsa-sha256\n"
    "Canonicalization    relaxed/simple\n"
    "Socket              inet:8891@localhost\n"
    "InternalHosts       /etc/opendkim/TrustedHosts\n"
    "KeyTable            /etc/opendkim/KeyTable\n"
    "SigningTable        refile:/etc/opendkim/SigningTable\n";

constexpr std::string_view kTrustedHosts = "localhost\n127.0.0.1\n::1\n";

}  // namespace

std::vector<DkimKeyEntry> scanDKIMKeys() {
    std::vector<DkimKeyEntry> keys;
    auto listed = ops::ListKeys();
    if (!listed) return keys;
    for (const auto& entry : *listed) {
        auto checked = validate::Hostname(entry.Domain);
        // The selector is checked only when the domain passed, so the log line carries the first
        // failure's message.
        if (checked) checked = validate::DKIMSelector(entry.Selector);
        if (!checked) {
            // The names come from the file system; escaped so they cannot forge a log line.
            stderrLine(fmt::format("dkim keys: skipping {} {}: {}", quotedForLog(entry.Domain),
                                   quotedForLog(entry.Selector), checked.error().message));
            continue;
        }
        std::string privatePath = ops::dkimPrivateKeyPath(entry.Domain, entry.Selector);
        struct stat st {};
        // The stat uses the host form of the path; a key without its .private file is skipped
        // without a log line.
        if (::stat(hostPath(privatePath).c_str(), &st) != 0) continue;
        keys.push_back({entry.Domain, entry.Selector, std::move(privatePath)});
    }
    return keys;
}

Result<void> writeOpenDKIMConfig(const std::vector<DkimKeyEntry>& keys) {
    // With no keys the step returns before creating the directory, leaving any earlier files as
    // they were.
    if (keys.empty()) return {};
    if (auto made = makeManagedDirs(kOpenDKIMDir, 0750); !made) return made;

    std::string keyTable, signingTable;
    for (const auto& key : keys) {
        // Example: selector "mail", domain "example.org" gives
        // "mail._domainkey.example.org\texample.org:mail:PATH" here and
        // "*@example.org\tmail._domainkey.example.org" in the signing table.
        keyTable += fmt::format("{}._domainkey.{}\t{}:{}:{}\n", key.Selector, key.Domain, key.Domain, key.Selector,
                                key.PrivatePath);
        signingTable += fmt::format("*@{}\t{}._domainkey.{}\n", key.Domain, key.Selector, key.Domain);
    }
    const std::pair<std::string_view, std::string> files[] = {
        {kOpenDKIMConfPath, std::string(kReconcilerHeader) + std::string(kOpenDKIMConf)},
        {kOpenDKIMTrustedHostsPath, std::string(kTrustedHosts)},
        {kOpenDKIMKeyTablePath, keyTable},
        {kOpenDKIMSigningTablePath, signingTable},
    };
    // Files are written in array order, and a failure leaves the later ones as they were.
    for (const auto& [path, text] : files)
        if (auto written = atomicWrite(path, text, kFileMode); !written) return written;
    return {};
}

}  // namespace twql::mailconf
