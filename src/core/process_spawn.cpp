#include "core/process_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/process.h"

namespace twql::spawn {

namespace {

// Every descriptor the child is given must be above 2, or the dup2 calls that set up its
// standard streams could overwrite one another (possible when our own 0-2 are closed).
Result<Fd> aboveStdio(int fd) {
    if (fd > 2) return Fd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) return fail("fcntl: " + errnoText(err), std::string(kRunStart));
    return Fd(moved);
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What the child needs, prepared before fork: after fork only async-signal-safe calls.
struct ExecPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* workDir;  // nullptr: ours
    int stdinFd, stdoutFd, stderrFd;
    int errorFd;  // close-on-exec pipe that reports a failure before exec
};

enum class Stage : int { Chdir = 1, Exec = 2 };
struct Report {
    Stage stage;
    int err;
};

[[noreturn]] void childFailed(int fd, Stage stage, int err) {
    Report report{stage, err};
    ssize_t ignored = ::write(fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void execChild(const ExecPlan& plan) {
    ::setpgid(0, 0);
    // No handler of the server may run in the child, and a SIGPIPE the server ignores must
    // not stay ignored for the tool.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
            ::sigaction(sig, &dfl, nullptr);
    }
    if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) childFailed(plan.errorFd, Stage::Chdir, errno);
    if (::dup2(plan.stdinFd, 0) < 0) childFailed(plan.errorFd, Stage::Exec, errno);
    if (plan.stdoutFd >= 0 && ::dup2(plan.stdoutFd, 1) < 0) childFailed(plan.errorFd, Stage::Exec, errno);
    if (plan.stderrFd >= 0 && ::dup2(plan.stderrFd, 2) < 0) childFailed(plan.errorFd, Stage::Exec, errno);
    // Descriptors other threads opened without CLOEXEC must not reach the tool. The error
    // pipe has to live until execve, so mark them rather than close where the kernel can.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        if (plan.errorFd > 3) ::close_range(3, static_cast<unsigned>(plan.errorFd - 1), 0);
        ::close_range(static_cast<unsigned>(plan.errorFd + 1), ~0U, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    childFailed(plan.errorFd, Stage::Exec, errno);
}

}  // namespace

Result<Pipe> makePipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno), std::string(kRunStart));
    auto r = aboveStdio(p[0]);
    auto w = aboveStdio(p[1]);
    if (!r) return std::unexpected(r.error());
    if (!w) return std::unexpected(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

Result<Fd> openDevNull(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/null: " + errnoText(errno), std::string(kRunStart));
    return aboveStdio(fd);
}

Result<Child> Child::start(const ChildSetup& setup) {
    std::vector<std::string> argvStrings = setup.argv;
    std::vector<std::string> envStrings = setup.env;
    std::vector<char*> argv = cStrings(argvStrings);
    std::vector<char*> envp = cStrings(envStrings);
    auto errorPipe = makePipe();
    if (!errorPipe) return std::unexpected(errorPipe.error());
    ExecPlan plan{setup.path.c_str(),
                  argv.data(),
                  envp.data(),
                  setup.workDir.empty() ? nullptr : setup.workDir.c_str(),
                  setup.stdinFd,
                  setup.stdoutFd,
                  setup.stderrFd,
                  errorPipe->write.get()};

    // All signals blocked across fork, so no handler runs in the child before it has reset
    // them to their defaults.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0) execChild(plan);
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(fmt::format("fork/exec {}: {}", setup.path, errnoText(forkErr)), std::string(kRunStart));

    Child child(pid);
    errorPipe->write.reset();
    Report report{};
    ssize_t got;
    while ((got = ::read(errorPipe->read.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof report)) return child;  // closed by a successful exec
    child.reap();
    if (report.stage == Stage::Chdir)
        return fail(fmt::format("chdir {}: {}", setup.workDirShown, errnoText(report.err)), std::string(kRunStart));
    return fail(fmt::format("fork/exec {}: {}", setup.path, errnoText(report.err)), std::string(kRunStart));
}

Child::Child(pid_t pid) : pid_(pid) {
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) pidfd_ = Fd(fd);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), reaped_(std::exchange(other.reaped_, true)) {}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        killGroup();
        reap();
    }
}

bool Child::exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

void Child::killGroup() {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

int Child::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

}  // namespace twql::spawn
