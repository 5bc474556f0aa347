// Raises the process's open-descriptor limit at start-up: every Postfix smtpd process
// keeps a policy connection open, and the usual soft limit of 1024 (or less) would make
// new connections fail long before memory runs short.
#pragma once

#include <sys/resource.h>

namespace twql::policy {

// The soft limit as high as allowed: to `wanted` when the hard limit may be raised (root),
// otherwise to the hard limit. Returns the soft limit in force afterwards.
rlim_t raiseDescriptorLimit(rlim_t wanted = 65536);

}  // namespace twql::policy
