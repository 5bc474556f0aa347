// The files one reconcile run changes, each with its state before the run first touched
// it, so a run whose result fails Postfix's or Dovecot's own check can put every file back
// and no later reload or restart loads what failed. Writers report a file they are about
// to replace through journalBeforeWrite (atomicWrite does; so does the main.cf edit);
// it records into the journal that a JournalScope made current on the calling thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::mailconf {

class WriteJournal {
public:
    // Records the file's present state unless this journal already holds the path; the
    // first state is the one restored.
    void remember(std::string_view logicalPath);

    // Puts every recorded file back, last recorded first: its earlier content, mode and
    // owner (or its symbolic link), or removes it when it did not exist. Every file is
    // tried; the failures come back joined with "; ".
    Result<void> restore();

    // Logical paths recorded, in order.
    std::vector<std::string> paths() const;

private:
    struct Before {
        std::string path;
        bool existed = false;
        std::optional<std::string> linkTarget;  // the path was a symbolic link
        std::string content;
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string unreadable;  // why the earlier state could not be taken (then not restored)
    };
    std::vector<Before> entries_;
};

// Makes a journal current on this thread for the scope's life (scopes do not nest).
class JournalScope {
public:
    explicit JournalScope(WriteJournal& journal);
    ~JournalScope();
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;
};

// Records the file in the current thread's journal; nothing without one.
void journalBeforeWrite(std::string_view logicalPath);

}  // namespace twql::mailconf
