// Checks of host names and DKIM selectors before they reach a file path, a command line
// or a Postfix file. Pure functions on bytes: they never rewrite the name, and their
// error text is shown to the administrator unchanged.
#pragma once

#include <string_view>

#include "core/error.h"

namespace twql::validate {

// A DNS host name: at most 253 bytes, no "..", no separator or control character, and
// every dot-separated label passing dnsLabel. A single label ("localhost") passes.
Result<void> Hostname(std::string_view name);

// A DKIM selector: exactly one DNS label.
Result<void> DKIMSelector(std::string_view selector);

// A directory that reaches configuration text unquoted (the mail base directory, in
// Dovecot's SQL string literal and Postfix settings, where % and $ are expanded): "/"
// first, then only ASCII letters, digits, ".", "_", "-" and "/". The error holds no field
// name; callers put theirs in front.
Result<void> plainAbsolutePath(std::string_view path);

// One DNS label: 1 to 63 bytes of ASCII letters, digits and "-", not starting or ending with "-".
Result<void> dnsLabel(std::string_view label);

}  // namespace twql::validate
