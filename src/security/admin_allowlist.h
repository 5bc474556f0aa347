// The administrator address allowlist /etc/tarnwell-quayline/admin_allowed_ips.txt: its
// entries, the restriction state, and whether a peer address is admitted. Nothing is
// cached: the AdminIPRestriction middleware reads the file on every request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace twql::security {

inline constexpr std::string_view kAdminAllowlistPath = "/etc/tarnwell-quayline/admin_allowed_ips.txt";

struct AdminIPRestrictionState {
    bool Active = false;
    std::string Reason;  // "active", "empty" or "missing"
    int64_t Count = 0;
};

OrderedJson toJson(const AdminIPRestrictionState& state);

// Entries of the file's text: lines trimmed, blanks and "#" lines skipped. A line of
// 64 KiB or more ends the reading there; the entries before it stand.
std::vector<std::string> parseAdminIPs(std::string_view text);

// The entries in file order; a missing file gives none and no error.
Result<std::vector<std::string>> LoadAdminIPs();

AdminIPRestrictionState AdminIPStatus();

// The file's text for a list: the two comment lines, then each entry trimmed, blanks left out.
std::string adminIPsFileText(const std::vector<std::string>& ips);

// Replaces the file through a temporary file and a rename, so a request never reads a
// half-written list. A new file gets mode 0640; an existing one keeps its mode.
Result<void> SaveAdminIPs(const std::vector<std::string>& ips);

// True when the peer address (no port) matches an entry. A peer that is not an IP
// address matches nothing.
bool allowlistAdmits(const std::vector<std::string>& entries, std::string_view peer);

}  // namespace twql::security
