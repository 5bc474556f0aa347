/*
 * Implements Logger. New creates the log directory, opens dev.log and server.log for appending and
 * reads LOG_FORMAT once; the three level methods format a plain or JSON line and hand it to each
 * destination. Dev lines go to dev.log and stdout, server lines to server.log and stdout, and
 * error lines to all three. Close releases the descriptors early and reports close errors; the
 * destructor closes whatever Close left open.
 */
#include "core/logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <unistd.h>

#include "core/file_writer.h"
#include "core/host_path.h"
#include "core/json_text.h"
#include "core/strings.h"
#include "core/time_format.h"

namespace twql {

namespace {

constexpr std::string_view kDefaultLogDir = "/var/log/tarnwell-quayline";

void writeAll(int fd, std::string_view text) {
    // One write call per destination; a failure is ignored (logging never stops the process).
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

Result<int> openAppend(const std::filesystem::path& file) {
    // O_APPEND puts each write at the file's current end even with other writers; O_CLOEXEC keeps
    // the descriptors out of child processes; 0644 applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failf("open {}: {}", file.string(), errnoText(errno));
    return fd;
}

// OrderedJson keeps fields in the order level, msg, ts, and jsonText escapes the message, so a
// newline in msg stays inside the one line.
std::string jsonLine(std::string_view level, std::string_view msg, SystemTime now) {
    OrderedJson j;
    j["level"] = level;
    j["msg"] = msg;
    j["ts"] = formatRfc3339Seconds(now);
    return jsonText(j) + "\n";
}

}  // namespace

Result<std::unique_ptr<Logger>> Logger::New(std::string_view dir) {
    std::string logical(dir.empty() ? kDefaultLogDir : dir);
    // makeDirs takes the logical directory, while the files are opened through the mapped path
    // from hostPath.
    std::filesystem::path real = hostPath(logical);
    if (auto r = makeDirs(logical, 0755); !r) return failWrapped("create log dir", r.error());
    auto devFd = openAppend(real / "dev.log");
    if (!devFd) return failWrapped("open dev.log", devFd.error());
    auto serverFd = openAppend(real / "server.log");
    // On this path the Logger is never built, so the dev.log descriptor is closed here before
    // returning.
    if (!serverFd) {
        ::close(*devFd);
        return failWrapped("open server.log", serverFd.error());
    }
    const char* format = std::getenv("LOG_FORMAT");
    // The comparison ignores case, so "JSON" also selects JSON lines; an unset variable or any
    // other value means plain text.
    bool json = format != nullptr && equalFoldAscii(format, "json");
    return std::unique_ptr<Logger>(new Logger(*devFd, *serverFd, json));
}

Logger::~Logger() {
    if (devFd_ >= 0) ::close(devFd_);
    if (serverFd_ >= 0) ::close(serverFd_);
}

void Logger::dev(std::string_view msg) {
    auto now = std::chrono::system_clock::now();
    std::string line = json_ ? jsonLine("dev", msg, now) : fmt::format("[{}] [DEV] {}\n", formatLogTime(now), msg);
    writeAll(devFd_, line);
    writeAll(STDOUT_FILENO, line);
}

void Logger::server(std::string_view msg) {
    auto now = std::chrono::system_clock::now();
    std::string line = json_ ? jsonLine("server", msg, now) : fmt::format("[{}] {}\n", formatLogTime(now), msg);
    writeAll(serverFd_, line);
    writeAll(STDOUT_FILENO, line);
}

void Logger::error(std::string_view msg) {
    auto now = std::chrono::system_clock::now();
    if (json_) {
        std::string line = jsonLine("error", msg, now);
        writeAll(devFd_, line);
        writeAll(serverFd_, line);
        writeAll(STDOUT_FILENO, line);
        return;
    }
    // One timestamp serves both plain forms, so the lines match across files: dev.log and stdout
    // get "[ERROR]", server.log gets "ERROR:".
    std::string ts = formatLogTime(now);
    std::string devLine = fmt::format("[{}] [ERROR] {}\n", ts, msg);
    writeAll(devFd_, devLine);
    writeAll(serverFd_, fmt::format("[{}] ERROR: {}\n", ts, msg));
    writeAll(STDOUT_FILENO, devLine);
}

Result<void> Logger::Close() {
    if (devFd_ >= 0) {
        int rc = ::close(devFd_);
        int err = errno;
        // The descriptor is marked closed before rc is checked, so the destructor never closes it
        // twice; a dev.log failure returns before server.log is closed, leaving that file to the
        // destructor.
        devFd_ = -1;
        if (rc != 0) return failf("close dev.log: {}", errnoText(err));
    }
    if (serverFd_ >= 0) {
        int rc = ::close(serverFd_);
        int err = errno;
        serverFd_ = -1;
        if (rc != 0) return failf("close server.log: {}", errnoText(err));
    }
    return {};
}

}  // namespace twql
