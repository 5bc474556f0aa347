// The record of a reconcile dry run: the run writes every file under a scratch root instead
// of the host, points postconf and the checkers at the scratch copy and runs no reload.
// The dry run makes its record current on its own thread for the run's life, as the write
// journal is (other requests' threads see none); the writers, the main.cf edit, the checkers
// and the tool runner ask currentDryRun() and act on the scratch copy when there is one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twql::mailconf {

// One main.cf setting that `postconf -e` would change ("" where main.cf sets none).
struct SettingChange {
    std::string name;
    std::string oldValue;
    std::string newValue;
};

// `postfix check` or `doveconf -n` on the scratch copy.
struct CheckOutcome {
    std::string name;     // "postfix check", "doveconf"
    std::string command;  // as run, with the scratch paths
    bool ok = false;
    std::string output;  // what it printed, credentials masked, bounded
};

struct DryRunRecord {
    std::string scratchRoot;             // logical path of the scratch directory
    std::vector<std::string> written;    // logical paths the run wrote, first write first
    std::vector<std::string> deferred;   // tool runs left out: "systemctl reload-or-restart dovecot"
    std::vector<SettingChange> settings;
    std::vector<CheckOutcome> checks;

    // Where the run puts the file at the logical path: the same path under the scratch root.
    std::string scratchPath(std::string_view logical) const;
    void noteWritten(std::string_view logical);
};

// The dry run of this thread, or nullptr in a real run and everywhere else.
DryRunRecord* currentDryRun();

// Makes a record current on this thread for the scope's life (scopes do not nest).
class DryRunScope {
public:
    explicit DryRunScope(DryRunRecord& record);
    ~DryRunScope();
    DryRunScope(const DryRunScope&) = delete;
    DryRunScope& operator=(const DryRunScope&) = delete;
};

// A line of a configuration file or a tool's output with any database password in it
// replaced by "********": "password = X" (the Postfix lookups) and "password=X" up to the
// end of the line (Dovecot's connect string, which may quote it).
std::string maskCredentials(std::string_view line);

}  // namespace twql::mailconf
