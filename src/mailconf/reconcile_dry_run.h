// The pieces of a reconcile dry run around the run itself (mailconf/reconcile.cpp runs the
// steps): the scratch copy of Postfix's and Dovecot's configuration that the steps write
// into, and the report comparing it with the host's files afterwards.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "mailconf/dry_run.h"

namespace twql::mailconf {

// A private directory (mode 0700) under /tmp holding a copy of /etc/postfix and
// /etc/dovecot at the same logical paths below it, so that postconf, `postfix check` and
// doveconf find the files they include. Regular files only, two levels deep, no `private`
// directory (Dovecot's keys); at most kScratchMaxFiles files and kScratchMaxBytes in all.
// Removed with everything in it when the object goes.
class ScratchCopy {
public:
    static constexpr size_t kScratchMaxFiles = 2000;
    static constexpr size_t kScratchMaxBytes = 32u << 20;

    ScratchCopy() = default;
    ~ScratchCopy();
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;

    // Errors read "scratch copy: ...".
    Result<void> create();
    // Logical path of the directory ("/tmp/twql-dry-run-XXXXXX"); "" before create().
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

struct FileChange {
    std::string path;  // logical, e.g. /etc/postfix/main.cf
    bool created = false;  // not on the host now
    bool changed = false;
    std::string diff;  // unified, credentials masked; "" when unchanged
};

struct DryRunReport {
    std::vector<FileChange> files;  // every file the run would write, in the order written
    std::vector<SettingChange> settings;
    std::vector<std::string> masterCfAdded;    // service entries, with their "  -o" lines
    std::vector<std::string> masterCfRemoved;
    std::vector<std::string> reloads;   // services: "dovecot", "postfix", ...
    std::vector<std::string> commands;  // every tool run left out, as it would run
    std::vector<CheckOutcome> checks;
    std::vector<std::string> log;  // the steps, as a real run logs them

    bool changesAnything() const;
};

// Compares what the run wrote under the scratch root with the host's files.
Result<DryRunReport> dryRunReport(const DryRunRecord& record);

// The master.cf service entries (a line that starts a service and the lines continuing it,
// joined with "\n") of the new text that the old lacks, and of the old that the new lacks.
void masterCfBlockChanges(std::string_view oldText, std::string_view newText, std::vector<std::string>& added,
                          std::vector<std::string>& removed);

}  // namespace twql::mailconf
