#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_client_warmup.h"

namespace twql::test {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::map<std::string, std::string> baseServerEnv(int port, const std::string& databaseUrl) {
    return {
        {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"API_KEY", "test-api-key"},
        {"JWT_SECRET", kTestJwtSecret},
        {"DATABASE_URL", databaseUrl},
        // Servers of parallel tests must not compete for the policy server's real port.
        {"TWQL_POLICY_ADDR", "127.0.0.1:" + std::to_string(freePort())},
    };
}

std::string unreachableDatabaseUrl() {
    return "postgres://quayline:s3cret@127.0.0.1:" + std::to_string(freePort()) + "/quayline?sslmode=disable";
}

ServerProcess::ServerProcess(const TempDir& root, std::map<std::string, std::string> env,
                             std::optional<std::string> envFile)
    : root_(root), env_(std::move(env)) {
    std::filesystem::create_directories(root_.path() / "etc/tarnwell-quayline");
    if (envFile) root_.write("etc/tarnwell-quayline/.env", *envFile, 0600);
    if (!env_.count("PATH")) env_["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (!env_.count("TWQL_ROOT")) env_["TWQL_ROOT"] = root_.path().string();
    if (auto it = env_.find("LISTEN_ADDR"); it != env_.end()) {
        auto colon = it->second.rfind(':');
        port_ = std::atoi(it->second.c_str() + colon + 1);
    }
    // The sanitizer runs judge the server binary as well as the tests: its reports must be
    // made (and gathered) under the same options.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(keep); v && !env_.count(keep)) env_[keep] = v;
    out_ = root_.path() / "server.stdout";
    err_ = root_.path() / "server.stderr";
}

ServerProcess::~ServerProcess() { kill(); }

bool ServerProcess::start() {
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string cwd = (root_.path() / "etc/tarnwell-quayline").string();
    std::string binary = TWQL_BINARY_PATH;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        char* argv[] = {binary.data(), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return true;
}

bool ServerProcess::waitReady(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> ServerProcess::waitExit(std::chrono::seconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

void ServerProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string ServerProcess::stdoutText() const { return readFile(out_); }
std::string ServerProcess::stderrText() const { return readFile(err_); }

std::string ServerProcess::logFile(const std::string& name) const {
    return readFile(root_.path() / "var/log/tarnwell-quayline" / name);
}

std::unique_ptr<httplib::Client> ServerProcess::client() const {
    warmUpHttpClient();
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(5);
    c->set_read_timeout(15);
    c->set_write_timeout(15);
    return c;
}

}  // namespace twql::test
