// A Postfix stand-in for the policy server tests: one TCP connection, requests written as
// attribute lines, replies read back as their action text. Setup failures throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twql::test {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// "name=value\n" lines and the empty line that ends the request.
std::string requestText(const Attrs& attrs);

// A recipient-stage request of an authenticated sender; `extra` is appended (and, being
// later, replaces attributes of the same name).
Attrs rcptRequest(std::string_view saslUsername, std::string_view instance, const Attrs& extra = {});

class PolicyClient {
public:
    explicit PolicyClient(int port);
    ~PolicyClient();
    PolicyClient(const PolicyClient&) = delete;
    PolicyClient& operator=(const PolicyClient&) = delete;

    void send(std::string_view raw);
    // The next reply's action ("DUNNO", "REJECT ..."); nothing when the server closed the
    // connection first. A reply not of the form "action=...\n\n" fails the test.
    std::optional<std::string> reply();
    std::optional<std::string> ask(const Attrs& attrs) {
        send(requestText(attrs));
        return reply();
    }
    // true when the server has closed the connection (after any replies already sent).
    bool closedByServer();

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace twql::test
