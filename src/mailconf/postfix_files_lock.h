// The one lock over our edits of Postfix's main.cf and master.cf. The sender transports,
// the listen-address setter and the reconciler all read-modify-write these files or run
// `postconf -e` on them; holding this lock keeps concurrent requests from interleaving.
#pragma once

#include <mutex>

namespace twql::mailconf {

// Process-wide; not recursive, so a function that takes it must not call another that does.
inline std::mutex& postfixFilesLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace twql::mailconf
