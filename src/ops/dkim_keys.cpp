/*
 * Manages DKIM key files under kDKIMKeysDir. GenerateKey checks both names, creates the domain
 * directory and runs opendkim-genkey there, then reads back the <selector>.txt record the tool
 * wrote. GetPublicKey reads that record again. ListKeys walks every domain directory and every
 * .txt file in it. Only the opendir call and the tool's -D argument get real paths from hostPath;
 * makeDirs and readRegularFile are given logical paths.
 */
#include "ops/dkim_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/file_reader.h"
#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/name_checks.h"
#include "core/process.h"

namespace twql::ops {

namespace {

// Passed to runTool as the deadline of one opendkim-genkey run.
constexpr std::chrono::seconds kGenkeyTimeLimit{120};

// Names of a directory's entries of the wanted kind, in byte order; ENOENT comes back
// with code "ENOENT".
Result<std::vector<std::string>> listDir(std::string_view logicalPath, bool directories) {
    std::string real = hostPath(logicalPath).string();
    DIR* dir = ::opendir(real.c_str());
    if (!dir) {
        // errno is saved before anything else can change it. Only ENOENT gets a code, which
        // ListKeys uses to treat a missing key tree as empty.
        int err = errno;
        return std::unexpected(Error{fmt::format("open {}: {}", logicalPath, errnoText(err)),
                                     err == ENOENT ? "ENOENT" : std::string()});
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Stat is taken relative to the open directory without following links, so a symbolic link
        // is neither a directory nor a regular file and is left out. Entries that cannot be
        // stat'ed are skipped.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir gives no set order; std::sort on std::string compares bytes, so "B" sorts before
    // "a".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

OrderedJson toJson(const DKIMKey& key) {
    OrderedJson out;
    out["domain"] = key.Domain;
    out["selector"] = key.Selector;
    out["public_key"] = key.PublicKey;
    // The key's path, not its content, goes out under private_key_path.
    out["private_key_path"] = key.PrivateKey;
    return out;
}

OrderedJson toJson(const KeyEntry& entry) {
    OrderedJson out;
    out["domain"] = entry.Domain;
    out["selector"] = entry.Selector;
    out["dns_record"] = entry.DNSRecord;
    return out;
}

// No checks here: the domain becomes a path component, so callers must pass a validated name.
std::string dkimKeyDir(std::string_view domain) { return fmt::format("{}/{}", kDKIMKeysDir, domain); }

std::string dkimPrivateKeyPath(std::string_view domain, std::string_view selector) {
    return fmt::format("{}/{}/{}.private", kDKIMKeysDir, domain, selector);
}

Result<DKIMKey> GenerateKey(std::string_view domain, std::string_view selector) {
    if (auto checked = validate::Hostname(domain); !checked) return failWrapped("domain", checked.error());
    // The selector check's error is returned as it is, without the "domain" prefix the hostname
    // check gets.
    if (auto checked = validate::DKIMSelector(selector); !checked) return std::unexpected(checked.error());

    std::string keyDir = dkimKeyDir(domain);
    if (auto made = makeDirs(keyDir, 0750); !made) return failWrapped("failed to create key directory", made.error());

    RunOptions options;
    // -d is the domain, -D the real key directory and -s the selector; the tool names its two
    // files <selector>.private and <selector>.txt in that directory.
    options.argv = {"opendkim-genkey", "-b",   "2048", "-d", std::string(domain), "-D", hostPath(keyDir).string(),
                    "-s",              std::string(selector), "-v"};
    // Nothing from the tool's output is kept; only runTool's error is used.
    options.output = OutputMode::None;
    options.deadline = Deadline::after(kGenkeyTimeLimit);
    if (auto ran = runTool(options); !ran) return failWrapped("opendkim-genkey failed", ran.error().error);

    // The record comes from the file the tool wrote, read through the logical path.
    auto record = readRegularFile(fmt::format("{}/{}.txt", keyDir, selector));
    if (!record) return failWrapped("failed to read public key", record.error());
    // PrivateKey is the path built the same way the tool names its private file.
    return DKIMKey{std::string(domain), std::string(selector), std::move(*record),
                   dkimPrivateKeyPath(domain, selector)};
}

Result<std::string> GetPublicKey(std::string_view domain, std::string_view selector) {
    if (auto checked = validate::Hostname(domain); !checked) return failWrapped("domain", checked.error());
    if (auto checked = validate::DKIMSelector(selector); !checked) return std::unexpected(checked.error());
    auto record = readRegularFile(fmt::format("{}/{}.txt", dkimKeyDir(domain), selector));
    if (!record) return failWrapped("public key not found", record.error());
    return record;
}

Result<std::vector<KeyEntry>> ListKeys() {
    std::vector<KeyEntry> keys;
    auto domains = listDir(kDKIMKeysDir, true);
    if (!domains) {
        // A missing keys directory yields an empty list; any other failure to open it is returned.
        if (domains.error().code == "ENOENT") return keys;
        return std::unexpected(domains.error());
    }
    for (const std::string& domain : *domains) {
        std::string dir = fmt::format("{}/{}", kDKIMKeysDir, domain);
        auto files = listDir(dir, false);
        // An unreadable domain directory is passed over, so the keys of the other domains still
        // list.
        if (!files) continue;
        for (const std::string& file : *files) {
            // The extension is what follows the last "."; "note.txt.bak" is not a record.
            size_t dot = file.rfind('.');
            if (dot == std::string::npos || std::string_view(file).substr(dot) != ".txt") continue;
            auto record = readRegularFile(fmt::format("{}/{}", dir, file));
            if (!record) continue;
            // e.g. "default.txt" gives selector "default", with the whole file text as the record.
            keys.push_back({domain, file.substr(0, dot), std::move(*record)});
        }
    }
    return keys;
}

}  // namespace twql::ops
