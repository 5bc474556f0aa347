// Mail storage on disk: one directory per domain and one Maildir (cur, new, tmp) per
// mailbox below a base directory, owned by the virtual-mail user 5000:5000. Called by the
// domain and mailbox endpoints; the base directory is set at start-up and by the setup wizard.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::mail {

inline constexpr std::string_view kDefaultBaseDir = "/var/mail/vhosts";
inline constexpr uid_t kVmailUID = 5000;
inline constexpr gid_t kVmailGID = 5000;

// Replaces the base directory (a logical path, mapped through hostPath on use); an empty
// text keeps the current one. Directories made under an earlier base stay where they are.
void SetBaseDir(std::string_view dir);
std::string BaseDir();

// Each name must be one path element (not empty, ".", "..", and without "/", "\" or NUL);
// anything else fails before the file system is touched.
//
// Below the base directory every level is reached from the handle of the level above and
// never through a symbolic link: those directories belong to the mail user, and we run as
// root. A link planted at the domain, mailbox or Maildir folder level is refused ("too many
// levels of symbolic links") and nothing behind it is created, changed or removed.

// base/domain at mode 0750 (parents as needed), then owner 5000:5000.
Result<void> CreateDomainDir(std::string_view domain);
// base/domain/user, then its cur, new and tmp, each at 0700 and owned 5000:5000, then the
// owner of base/domain again (it is made at 0700 here when missing). Existing directories
// keep their mode but get the owner again. Work done before a failure stays on disk.
Result<void> CreateMaildir(std::string_view domain, std::string_view user);

// Remove the tree; a path that does not exist is success. A link inside the tree (or in
// place of the tree) is removed itself, never what it points to.
Result<void> DeleteDomainDir(std::string_view domain);
Result<void> DeleteMaildir(std::string_view domain, std::string_view user);

}  // namespace twql::mail
