/*
 * Raises the soft open-descriptor limit toward `wanted`, first trying to lift the hard limit too,
 * and never lowers a limit that is already high enough. A failed getrlimit gives 0.
 */
#include "policy/descriptor_limit.h"

#include <algorithm>

namespace twql::policy {

rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= wanted) return rl.rlim_cur;
    // A finite hard limit below `wanted` can only be raised with privilege; if that fails, the
    // soft limit is still raised as far as the hard limit allows. With soft 1024, hard 4096 and
    // wanted 65536, an unprivileged process ends at 4096.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;  // privileged
    }
    rlimit soft{rl.rlim_max == RLIM_INFINITY ? wanted : std::min(rl.rlim_max, wanted), rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &soft) == 0) return soft.rlim_cur;
    return rl.rlim_cur;
}

}  // namespace twql::policy
