#include "support/pg_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "core/process.h"

namespace twql::test {

namespace {

// Asks the kernel for a free loopback port; the short window before the server binds it
// is acceptable for tests.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

PgCluster::PgCluster() : port_(freeLoopbackPort()) {
    // PostgreSQL refuses to run as root.
    if (::geteuid() == 0)
        run({"chown", "postgres:postgres", dir_.path().string()});
    run({"initdb", "-D", (dir_.path() / "data").string(), "-U", "postgres", "--auth=trust", "-E", "UTF8",
         "--locale=C.UTF-8", "--no-sync"});
    start();
}

PgCluster::~PgCluster() {
    if (!running_) return;
    try {
        run({"pg_ctl", "-D", (dir_.path() / "data").string(), "-w", "-m", "immediate", "stop"});
    } catch (const std::exception&) {
        // Nothing more to do in a destructor; the directory goes anyway.
    }
}

void PgCluster::start() {
    std::string options = fmt::format("-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off", port_, dir_.path().string());
    run({"pg_ctl", "-D", (dir_.path() / "data").string(), "-w", "-l", (dir_.path() / "log").string(), "-o", options,
         "start"});
    running_ = true;
}

void PgCluster::stop() {
    run({"pg_ctl", "-D", (dir_.path() / "data").string(), "-w", "-m", "fast", "stop"});
    running_ = false;
}

void PgCluster::restart() {
    stop();
    start();
}

std::string PgCluster::url(std::string_view database) const {
    return fmt::format("postgresql://postgres@127.0.0.1:{}/{}", port_, database);
}

void PgCluster::run(std::vector<std::string> argv) {
    if (::geteuid() == 0 && argv.front() != "chown")
        argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    RunOptions options;
    options.argv = argv;
    options.output = OutputMode::Combined;
    options.workDir = dir_.path().string();  // postgres cannot enter root's home
    auto done = runTool(options);
    if (!done) {
        std::string command;
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        throw std::runtime_error(fmt::format("{}: {}\n{}", command, done.error().error.message, done.error().output));
    }
}

}  // namespace twql::test
