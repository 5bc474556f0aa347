// A private, throwaway PostgreSQL cluster for tests that stop and restart the server
// (which they must never do to the shared one). initdb into a temporary directory, run on
// a free loopback port; as root the server runs as the postgres user. Setup failures
// throw (test code only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace twql::test {

class PgCluster {
public:
    PgCluster();   // initdb and start
    ~PgCluster();  // stop and remove everything
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    void start();
    void stop();  // fast shutdown: sessions are terminated
    void restart();
    bool running() const { return running_; }

    int port() const { return port_; }
    // postgresql://postgres@127.0.0.1:PORT/<database>
    std::string url(std::string_view database = "postgres") const;

private:
    void run(std::vector<std::string> argv);
    TempDir dir_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace twql::test
