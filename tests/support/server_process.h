// Runs the real server binary for a test: a temporary TWQL_ROOT with the working
// directory <root>/etc/tarnwell-quayline, an environment the test chooses, standard
// output and error captured to files, and a free loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "support/temp_dir.h"

namespace twql::test {

// A loopback port that nothing listens on right now.
int freePort();

// A JWT_SECRET that passes the start-up checks.
inline const char* kTestJwtSecret = "0123456789abcdef0123456789abcdef-test";

class ServerProcess {
public:
    // env: the complete environment of the child (PATH and TWQL_ROOT are added when absent).
    // envFile: content of <root>/etc/tarnwell-quayline/.env, or nothing for no file.
    ServerProcess(const TempDir& root, std::map<std::string, std::string> env, std::optional<std::string> envFile);
    ~ServerProcess();

    // Starts the child. Returns false if it could not be started.
    bool start();
    // Waits until the HTTP port accepts connections; false if the child exited first or time ran out.
    bool waitReady(std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits for the child to exit; its exit status, or nothing on timeout.
    std::optional<int> waitExit(std::chrono::seconds limit = std::chrono::seconds(20));
    void kill();

    int port() const { return port_; }
    std::string stdoutText() const;
    std::string stderrText() const;
    std::string logFile(const std::string& name) const;  // under <root>/var/log/tarnwell-quayline

    // A client for the server's port with short timeouts.
    std::unique_ptr<httplib::Client> client() const;

private:
    const TempDir& root_;
    std::map<std::string, std::string> env_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// The base environment for a server under test: LISTEN_ADDR on a free port, an API key,
// a valid JWT secret, the given DATABASE_URL.
std::map<std::string, std::string> baseServerEnv(int port, const std::string& databaseUrl);

// A DATABASE_URL where nothing listens.
std::string unreachableDatabaseUrl();

}  // namespace twql::test
