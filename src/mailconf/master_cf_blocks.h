// The reconciler's managed services in Postfix's master.cf: the submission (587) and
// smtps (465) services, the policyd-spf spawn service and the content-filter reinjection
// listener. The text transforms are pure so every layout can be checked as before/after
// text; the steps read master.cf, apply one transform and write it back atomically.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::mailconf {

// Marks the reinjection block; the block is found again only by this line.
inline constexpr std::string_view kContentFilterMarker = "# twql-content-filter-reinject";

// Drops every earlier submission/smtps service (with the blank, indented, "-o" and comment
// lines that follow it) and appends a fresh submission service, plus smtps with a
// certificate. Dropping stops at a line that carries a managed block's marker, so the
// reinjection block keeps its marker when it directly follows these services.
std::string rewriteSubmissionText(std::string_view master, bool certActive);

// Appends the policyd-spf service unless the text names "policyd-spf" anywhere.
// Returns the text unchanged in that case.
std::string addPolicydSPFText(std::string_view master);

// Removes every earlier reinjection block — its own leading empty line, the marker line and
// the lines up to the first blank one, which is kept — and, when spampd or clamsmtpd is
// installed, appends a fresh block listening on 10026 (spampd) or 10027 (clamsmtpd only).
// Taking the leading empty line along keeps the blank lines from growing run after run.
std::string contentFilterText(std::string_view master, bool spampd, bool clamsmtpd);

// The steps. An unreadable master.cf is success without change; writes go through
// atomicWrite with mode 0644. The caller holds postfixFilesLock().
Result<void> rewriteSubmissionPorts(bool certActive);
Result<void> addPolicydSPFToMasterCF();
Result<void> addContentFilterToMasterCF(bool spampd, bool clamsmtpd);

}  // namespace twql::mailconf
