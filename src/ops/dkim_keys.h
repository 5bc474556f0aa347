// DKIM keys on disk: one directory per domain under /etc/opendkim/keys holding, per
// selector, the private key and the DNS TXT record that opendkim-genkey wrote. Generation
// for the DKIM endpoints; the listing also feeds the reconciler's OpenDKIM tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace twql::ops {

inline constexpr std::string_view kDKIMKeysDir = "/etc/opendkim/keys";

struct DKIMKey {
    std::string Domain;
    std::string Selector;
    std::string PublicKey;   // full text of <selector>.txt
    std::string PrivateKey;  // logical path of <selector>.private (the path, not the key)
};

struct KeyEntry {
    std::string Domain;     // name of the domain directory, as found
    std::string Selector;   // file name without ".txt"
    std::string DNSRecord;  // full text of the .txt file
};

OrderedJson toJson(const DKIMKey& key);
OrderedJson toJson(const KeyEntry& entry);

// Logical paths of a key's files (names already checked by the caller).
std::string dkimKeyDir(std::string_view domain);
std::string dkimPrivateKeyPath(std::string_view domain, std::string_view selector);

// Checks both names, creates the key directory (0750), runs opendkim-genkey for a 2048-bit
// key and returns the record it wrote. Errors: "domain: <check>", the selector check's
// text, "failed to create key directory: ...", "opendkim-genkey failed: ...",
// "failed to read public key: ...".
Result<DKIMKey> GenerateKey(std::string_view domain, std::string_view selector);

// The text of <selector>.txt: "public key not found: ..." when it cannot be read; the
// name checks' errors for names that fail them (no path is built from those).
Result<std::string> GetPublicKey(std::string_view domain, std::string_view selector);

// Every "*.txt" file of every domain directory, domains and then files in name order.
// No key directory: an empty list. Unreadable directories and files are skipped, and so
// are symbolic links: the tree may belong to the OpenDKIM user, and its record texts are
// handed out by the API.
Result<std::vector<KeyEntry>> ListKeys();

}  // namespace twql::ops
