// Probes for the About dialog: the operating system's pretty name, the Postfix and Dovecot
// versions and the host name. Each runs afresh on every call and never fails: a missing
// file or tool gives "unknown" or "not installed".
#pragma once

#include <string>
#include <string_view>

namespace twql::ops {

// PRETTY_NAME of /etc/os-release without surrounding double quotes; "unknown" otherwise.
std::string sysOSPrettyName();
// The value of `postconf mail_version`; "not installed" when the run fails.
std::string sysPostfixVersion();
// The first field of `dovecot --version`; "not installed" when the run fails, "unknown"
// when it printed nothing.
std::string sysDovecotVersion();
// The host name the mail services present (mailHostname), as the wizard and the reconcile
// use it; empty when there is none.
std::string sysHostname();

// The parsing halves, for tests.
std::string osPrettyNameFrom(std::string_view osRelease);
std::string postfixVersionFrom(std::string_view postconfOutput);
std::string dovecotVersionFrom(std::string_view versionOutput);

}  // namespace twql::ops
