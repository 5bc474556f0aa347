// The one process runner: every system tool is started here with an argument vector
// (never a shell), looked up on PATH. Failures come back as values whose text follows
// the familiar forms: "exit status N", "signal: killed",
// `"NAME": no such program on PATH`.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"

namespace twql {

enum class OutputMode {
    None,            // child's stdout and stderr inherit ours
    Stdout,          // capture stdout; stderr inherits ours
    Combined,        // capture stdout and stderr together, in order
    StdoutOnly,      // capture stdout; stderr discarded
};

struct RunOptions {
    std::vector<std::string> argv;                            // argv[0] is the tool name
    std::vector<std::pair<std::string, std::string>> extraEnv; // added to (or replacing in) our environment
    OutputMode output = OutputMode::Stdout;
    Deadline deadline = Deadline::none();                      // on expiry the whole process group is killed
    std::function<void(std::string_view line)> onLine;         // streaming: called per captured line (no LF)
    // streaming in large pieces: called with each run of whole lines as it arrives, the lines
    // separated by LF and without the last one's LF (a last line without LF comes at the end);
    // for readers that scan a long output rather than look at each line. Text handed over
    // this way is never kept.
    std::function<void(std::string_view lines)> onLines;
    bool keepStreamed = true;  // with onLine: false drops handed-over lines, so a long output is never held whole
    std::optional<std::string> stdinData;                      // fed to the child's stdin, then closed
    std::string workDir;                                       // logical path; empty: ours
};

struct RunResult {
    std::string output;  // captured text (empty with OutputMode::None)
    int exitCode = 0;
};

// Error codes carried by a failed run.
inline constexpr std::string_view kRunNotFound = "not_found";
inline constexpr std::string_view kRunExit = "exit";
inline constexpr std::string_view kRunSignal = "signal";
inline constexpr std::string_view kRunStart = "start";
inline constexpr std::string_view kRunDeadline = "deadline";  // expired before the start

// Where a failure happened after the child ran, the captured output so far travels in
// RunFailure so callers can report it (the error text alone never includes it).
struct RunFailure {
    Error error;
    std::string output;
    int exitCode = -1;  // the status with kRunExit; -1 otherwise
};

// Runs a tool to completion. Success means exit status 0. The child leads its own
// process group; on deadline expiry the whole group is killed. Once the child itself has
// exited, descendants still holding its output get 2 s before reading stops, so a daemon
// that kept the pipe cannot hang the run. Safe to call from many threads at once.
std::expected<RunResult, RunFailure> runTool(const RunOptions& options);

// Convenience: run and return the captured output, discarding it on failure.
Result<std::string> runOutput(std::vector<std::string> argv, OutputMode mode = OutputMode::Stdout,
                              Deadline deadline = Deadline::none());

// Full path of an executable found on PATH, or nothing. A name containing "/" is
// checked as is; relative and empty PATH entries are skipped.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace twql
