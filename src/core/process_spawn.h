// Starting one child for the process runner (core/process.cpp, its only user): descriptor
// plumbing, fork and exec with only async-signal-safe calls in the child, and the child's
// life as the leader of its own process group (group kill, reaping).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errno_text.h"
#include "core/error.h"
#include "core/fd.h"

namespace twql::spawn {

struct Pipe {
    Fd read, write;
};

// Both ends close-on-exec and numbered above 2. Errors carry code "start".
Result<Pipe> makePipe();
Result<Fd> openDevNull(int flags);

struct ChildSetup {
    std::string path;               // program to execute
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // complete environment, "KEY=value"
    std::string workDir;            // host path to change into; empty: ours
    std::string workDirShown;       // the same as the caller named it, for error texts
    int stdinFd = -1;               // required
    int stdoutFd = -1;              // -1: inherit ours
    int stderrFd = -1;              // -1: inherit ours
};

// A running child. Unless reaped, the destructor kills its whole group and reaps it, so
// no way out of the runner (an exception from a callback included) leaves one behind.
class Child {
public:
    // Forks and executes. A failure before the program runs comes back as an error with
    // code "start" ("fork/exec PATH: permission denied", "chdir DIR: ..."), nothing left.
    static Result<Child> start(const ChildSetup& setup);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    int pidfd() const { return pidfd_.get(); }  // -1 when the kernel offers none
    // Exited yet? Leaves it unreaped, so its pid, and with it the group id, stays
    // reserved until we are done killing.
    bool exited() const;
    void killGroup();
    int reap();  // wait status

private:
    explicit Child(pid_t pid);

    pid_t pid_ = -1;
    Fd pidfd_;
    bool reaped_ = false;
};

}  // namespace twql::spawn
