// The unified diff of two versions of a configuration file, as `diff -u` prints it, for
// the reconcile dry run. Written here rather than run as diff(1): the texts are already in
// memory and every line must pass the credential mask before it leaves the process.
#pragma once

#include <string>
#include <string_view>

namespace twql::mailconf {

// "--- OLDLABEL", "+++ NEWLABEL", then hunks with three lines of context; "" when the texts
// are equal. Lines are compared whole (a missing final newline is reported as diff does).
// The matching is a longest common subsequence below the common head and tail; a middle
// too large for that (over 4 million line pairs) is shown as removed and added whole.
std::string unifiedDiff(std::string_view oldText, std::string_view newText, std::string_view oldLabel,
                        std::string_view newLabel);

}  // namespace twql::mailconf
