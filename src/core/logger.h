// The process's own log: dev.log, server.log under /var/log/tarnwell-quayline, each line
// mirrored to standard output. Used by start-up and the policy server; request handling
// logs through the router's access log instead. Holds no lock: every line reaches each
// destination in one write, so lines are never torn within an append-mode file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace twql {

class Logger {
public:
    // dir empty: /var/log/tarnwell-quayline (mapped through the host seam).
    // LOG_FORMAT ("json" in any case) is read from the process environment here.
    static Result<std::unique_ptr<Logger>> New(std::string_view dir = {});

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <class... Args>
    void Dev(fmt::format_string<Args...> format, Args&&... args) {
        dev(fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void Server(fmt::format_string<Args...> format, Args&&... args) {
        server(fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void Error(fmt::format_string<Args...> format, Args&&... args) {
        error(fmt::format(format, std::forward<Args>(args)...));
    }

    void dev(std::string_view msg);
    void server(std::string_view msg);
    void error(std::string_view msg);

    // Closes dev.log, then server.log; returns the first error.
    Result<void> Close();

    bool json() const { return json_; }

private:
    Logger(int devFd, int serverFd, bool json) : devFd_(devFd), serverFd_(serverFd), json_(json) {}

    int devFd_;
    int serverFd_;
    bool json_;
};

}  // namespace twql
