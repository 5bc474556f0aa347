/*
 * Runs one external tool to completion. runTool resolves argv[0] with lookPath, builds descriptors
 * with plumb and starts the child through spawn::Child. It then drives one poll loop that feeds
 * stdinData, passes output through Capture to the streaming callbacks, and watches the child's
 * pidfd, or checks exited every 20 ms when there is none. The loop ends when the deadline expires
 * (which kills the whole process group), when the pipes are closed and the child has exited, or at
 * a fixed grace after that exit. The child is then reaped and its status turned into a RunResult
 * or a RunFailure.
 */
#include "core/process.h"

#include "core/environment.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/host_path.h"
#include "core/log_text.h"
#include "core/process_spawn.h"

namespace twql {

namespace {

using Clock = std::chrono::steady_clock;

// Once the direct child has exited, descendants still holding its pipes (a daemon that
// kept our stdout) get this long before we stop reading, so a run cannot hang on them.
constexpr auto kDescendantGrace = std::chrono::seconds(2);
constexpr size_t kChunk = 64 * 1024;

// Uses glibc's sigdescr_np and lower-cases its first letter, so SIGKILL gives "signal: killed"; a
// signal without a description gives "signal N".
std::string signalText(int sig, bool coreDumped) {
    const char* desc = ::sigdescr_np(sig);
    std::string text = desc ? desc : fmt::format("signal {}", sig);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    text = "signal: " + text;
    if (coreDumped) text += " (core dumped)";
    return text;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links; a directory is refused here because X_OK alone would pass for a
    // searchable one, and AT_EACCESS checks with the effective ids.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Our environment with extraEnv added; an extra entry replaces ours, a later extra entry
// an earlier one.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    // True when extra names key at index from or later. With from = i + 1 only the last of
    // repeated extra keys is kept: {A=1, A=2} yields just A=2.
    auto overridden = [&](std::string_view key, size_t from) {
        for (size_t i = from; i < extra.size(); ++i)
            if (extra[i].first == key) return true;
        return false;
    };
    std::vector<std::string> env;
    for (std::string& entry : envSnapshot()) {
        std::string_view key = std::string_view(entry).substr(0, entry.find('='));
        if (!overridden(key, 0)) env.push_back(std::move(entry));
    }
    for (size_t i = 0; i < extra.size(); ++i)
        if (!overridden(extra[i].first, i + 1)) env.push_back(extra[i].first + "=" + extra[i].second);
    return env;
}

// SIGPIPE from writing to a child that stopped reading must not end the server: blocked
// on this thread while we write, and one that we raised is consumed before unblocking.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipeOnly = onlySigpipe();
        ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
        // Remembers a SIGPIPE that was already pending before the block, so the destructor never
        // consumes one it did not cause.
        wasPending_ = pending();
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        // A SIGPIPE raised by our writes stays pending while blocked; sigtimedwait with a zero
        // timeout removes it without waiting, so it is not delivered when the old mask is
        // restored.
        if (!wasPending_ && pending()) {
            sigset_t pipeOnly = onlySigpipe();
            timespec zero{};
            ::sigtimedwait(&pipeOnly, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    static sigset_t onlySigpipe() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return set;
    }
    static bool pending() {
        sigset_t set;
        ::sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }

    sigset_t old_{};
    bool wasPending_ = false;
};

// Captured text, handed to onLine line by line or to onLines in runs of whole lines as it
// arrives.
class Capture {
public:
    Capture(const RunOptions& options) : onLine_(options.onLine), onLines_(options.onLines), keep_(options.keepStreamed) {}

    void add(const char* data, size_t size) {
        if (onLines_) return addLines(data, size);
        output_.append(data, size);
        if (!onLine_) return;
        size_t nl;
        // Each LF found from lineStart_ ends one line, handed to onLine without its LF; the text
        // after the last LF waits for the next read.
        while ((nl = output_.find('\n', lineStart_)) != std::string::npos) {
            size_t start = std::exchange(lineStart_, nl + 1);
            onLine_(std::string_view(output_).substr(start, nl - start));
        }
        // With keepStreamed false, delivered lines are erased, so output_ holds only the
        // unfinished line and take returns at most that tail.
        if (!keep_ && lineStart_ > 0) {
            output_.erase(0, lineStart_);
            lineStart_ = 0;
        }
    }
    // Hands over a last line that had no LF.
    void finish() {
        if (lineStart_ < output_.size()) {
            std::string_view rest = std::string_view(output_).substr(lineStart_);
            if (onLine_) onLine_(rest);
            if (onLines_) onLines_(rest);
        }
        lineStart_ = output_.size();
    }
    std::string take() { return std::move(output_); }

private:
    // Whole lines go to the reader straight from the read buffer; only a line cut by the
    // end of a read is copied, to be completed by the next one.
    void addLines(const char* data, size_t size) {
        // Trace: pending "ab", data "c\nd\ne". The first LF completes "abc" from output_, "d"
        // between the first and last LF goes straight from data, and "e" is kept.
        const char* last = static_cast<const char*>(::memrchr(data, '\n', size));
        if (!last) return output_.append(data, size), void();
        size_t pending = output_.size();
        const char* first = data;
        if (pending > 0) {
            const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
            output_.append(data, static_cast<size_t>(nl - data));
            onLines_(output_);
            output_.clear();
            first = nl + 1;
        }
        // first passes last when the only LF completed the pending line; then nothing more is
        // handed over here.
        if (first < last) onLines_(std::string_view(first, static_cast<size_t>(last - first)));
        output_.append(last + 1, size - static_cast<size_t>(last + 1 - data));
    }

    const std::function<void(std::string_view)>& onLine_;
    const std::function<void(std::string_view)>& onLines_;
    const bool keep_;
    std::string output_;
    size_t lineStart_ = 0;
};

std::unexpected<RunFailure> runFailure(std::string message, std::string_view code, std::string output = {},
                                       int exitCode = -1) {
    return std::unexpected(RunFailure{Error{std::move(message), std::string(code)}, std::move(output), exitCode});
}

std::unexpected<RunFailure> runFailure(Error error) { return std::unexpected(RunFailure{std::move(error), {}, -1}); }

// Our ends of the child's pipes, each absent when the mode does not need it.
struct Plumbing {
    Fd childStdin, childStdout, childStderr;  // handed to the child, closed once it runs
    Fd stdinWriter, outputReader;             // ours
};

// Builds the child's descriptors according to options; an Fd left empty becomes -1 in runTool,
// which means the child inherits ours.
Result<Plumbing> plumb(const RunOptions& options) {
    Plumbing p;
    // When stdinData is set, our write end is made non-blocking, so a write in the poll loop takes
    // what fits instead of stalling while the child waits for us to read its output.
    if (options.stdinData) {
        auto pipe = spawn::makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        p.childStdin = std::move(pipe->read);
        p.stdinWriter = std::move(pipe->write);
        ::fcntl(p.stdinWriter.get(), F_SETFL, O_NONBLOCK);
    } else {
        auto devNull = spawn::openDevNull(O_RDONLY);
        if (!devNull) return std::unexpected(devNull.error());
        p.childStdin = std::move(*devNull);
    }
    // With OutputMode::None no output pipe exists and stdout and stderr stay unset, so the child
    // inherits both.
    if (options.output == OutputMode::None) return p;
    auto pipe = spawn::makePipe();
    if (!pipe) return std::unexpected(pipe.error());
    p.outputReader = std::move(pipe->read);
    p.childStdout = std::move(pipe->write);
    // For Stdout, childStderr stays empty and stderr is inherited; Combined reuses the stdout pipe
    // in runTool.
    if (options.output == OutputMode::StdoutOnly) {
        auto devNull = spawn::openDevNull(O_WRONLY);
        if (!devNull) return std::unexpected(devNull.error());
        p.childStderr = std::move(*devNull);
    }
    return p;
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (isExecutableFile(path)) return path;
        return std::nullopt;
    }
    std::string pathValue = envGet("PATH");
    if (pathValue.empty()) return std::nullopt;
    std::string_view dirs(pathValue);
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // Relative entries would resolve against our working directory: never searched.
        if (!dir.empty() && dir.front() == '/') {
            while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
            // Trailing slashes were trimmed, so "/usr/bin/" gives "/usr/bin/NAME" and the root
            // gives "/NAME" rather than "//NAME".
            std::string candidate = dir == "/" ? "/" + std::string(name) : fmt::format("{}/{}", dir, name);
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<RunResult, RunFailure> runTool(const RunOptions& options) {
    if (options.argv.empty()) return runFailure("no command to run", kRunStart);
    spawn::ChildSetup setup;
    setup.path = options.argv[0];
    // A name with "/" is passed on unchecked; a missing or non-executable file then fails in
    // Child::start with code "start".
    if (setup.path.find('/') == std::string::npos) {
        auto found = lookPath(setup.path);
        if (!found)
            return runFailure(fmt::format("{}: no such program on PATH", quotedForLog(setup.path)),
                              kRunNotFound);
        setup.path = std::move(*found);
    }
    if (options.deadline.expired()) return runFailure(std::string(kDeadlineExceeded), kRunDeadline);

    auto plumbing = plumb(options);
    if (!plumbing) return runFailure(plumbing.error());
    Plumbing& p = *plumbing;
    setup.argv = options.argv;
    setup.env = childEnvironment(options.extraEnv);
    if (!options.workDir.empty()) setup.workDir = hostPath(options.workDir).string();
    setup.workDirShown = options.workDir;
    setup.stdinFd = p.childStdin.get();
    setup.stdoutFd = p.childStdout ? p.childStdout.get() : -1;
    // Combined points stderr at the same pipe as stdout, so both arrive in the order they were
    // written.
    setup.stderrFd = options.output == OutputMode::Combined ? setup.stdoutFd
                                                            : (p.childStderr ? p.childStderr.get() : -1);

    auto started = spawn::Child::start(setup);
    if (!started) return runFailure(started.error());
    spawn::Child& child = *started;
    // Our copies of the child's ends must close now: the output pipe reports EOF only once every
    // writer, ours included, has closed it.
    p.childStdin.reset();
    p.childStdout.reset();
    p.childStderr.reset();

    std::optional<SigpipeBlock> sigpipeBlock;
    if (p.stdinWriter) sigpipeBlock.emplace();
    std::string_view input = options.stdinData ? std::string_view(*options.stdinData) : std::string_view();
    size_t written = 0;
    // Empty input closes the writer at once, so the child sees EOF on stdin immediately.
    if (p.stdinWriter && input.empty()) p.stdinWriter.reset();

    Capture capture(options);
    bool childExited = false;
    bool killed = false;
    std::optional<Clock::time_point> graceEnd;
    char buffer[kChunk];

    // Runs until output is at EOF, input is fully written or abandoned, and the child has exited;
    // the deadline and the grace period break out early.
    while (p.outputReader || p.stdinWriter || !childExited) {
        pollfd fds[3];
        nfds_t count = 0;
        int outputSlot = -1, inputSlot = -1, childSlot = -1;
        if (p.outputReader) {
            outputSlot = static_cast<int>(count);
            fds[count++] = {p.outputReader.get(), POLLIN, 0};
        }
        if (p.stdinWriter) {
            inputSlot = static_cast<int>(count);
            fds[count++] = {p.stdinWriter.get(), POLLOUT, 0};
        }
        if (!childExited && child.pidfd() >= 0) {
            childSlot = static_cast<int>(count);
            fds[count++] = {child.pidfd(), POLLIN, 0};
        }

        // A negative value means no deadline, and poll then waits indefinitely; capTimeout
        // replaces it with the cap, or else keeps the smaller of the two.
        int timeout = options.deadline.pollTimeoutMs();
        auto capTimeout = [&timeout](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
        if (!childExited && child.pidfd() < 0) capTimeout(20);  // no pidfd: look now and then
        if (graceEnd) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*graceEnd - Clock::now()).count();
            // One extra millisecond keeps poll from waking just before graceEnd and looping
            // without progress; a graceEnd already past gives 0.
            capTimeout(static_cast<int>(std::max<long long>(left + 1, 0)));
        }

        int ready = ::poll(fds, count, timeout);
        // EINTR just goes round the loop again; any other poll error kills and reaps the child.
        if (ready < 0 && errno != EINTR) {
            int err = errno;
            child.killGroup();
            child.reap();
            return runFailure("poll: " + errnoText(err), kRunStart, capture.take());
        }
        // Tested after every wake, ready or not; the group is killed and the output captured so
        // far is still returned.
        if (options.deadline.expired()) {
            child.killGroup();
            killed = true;
            break;
        }
        if (ready > 0 && outputSlot >= 0 && fds[outputSlot].revents != 0) {
            // One read per wake. EOF or a hard error closes the reader, while EINTR and EAGAIN
            // leave it for the next poll.
            ssize_t n = ::read(p.outputReader.get(), buffer, sizeof buffer);
            if (n > 0)
                capture.add(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                p.outputReader.reset();
        }
        if (ready > 0 && inputSlot >= 0 && fds[inputSlot].revents != 0) {
            // A non-blocking write may take only part of the chunk; written tracks progress across
            // wakes.
            ssize_t n = ::write(p.stdinWriter.get(), input.data() + written, std::min(kChunk, input.size() - written));
            if (n > 0) written += static_cast<size_t>(n);
            // A child that stops reading (EPIPE) simply gets no more input.
            if (written == input.size() || (n < 0 && errno != EINTR && errno != EAGAIN)) p.stdinWriter.reset();
        }
        if (!childExited)
            childExited = childSlot >= 0 ? (ready > 0 && fds[childSlot].revents != 0) : child.exited();
        if (childExited && !graceEnd) graceEnd = Clock::now() + kDescendantGrace;
        if (graceEnd && Clock::now() >= *graceEnd) break;
    }
    p.outputReader.reset();
    p.stdinWriter.reset();
    sigpipeBlock.reset();

    int status = child.reap();
    capture.finish();
    std::string output = capture.take();
    if (WIFSIGNALED(status))
        return runFailure(signalText(WTERMSIG(status), WCOREDUMP(status)), kRunSignal, std::move(output));
    // After a deadline kill, a child that still ended by exiting is reported as killed too, not by
    // its exit status.
    if (killed) return runFailure(signalText(SIGKILL, false), kRunSignal, std::move(output));
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) return runFailure(fmt::format("exit status {}", code), kRunExit, std::move(output), code);
    return RunResult{std::move(output), 0};
}

// Fills only argv, the output mode and the deadline; on failure the captured output in RunFailure
// is dropped and only its Error is returned.
Result<std::string> runOutput(std::vector<std::string> argv, OutputMode mode, Deadline deadline) {
    RunOptions options;
    options.argv = std::move(argv);
    options.output = mode;
    options.deadline = deadline;
    auto result = runTool(options);
    if (!result) return std::unexpected(std::move(result.error().error));
    return std::move(result->output);
}

}  // namespace twql
