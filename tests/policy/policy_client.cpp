/*
 * Speaks the policy protocol from the client side over one loopback TCP connection. requestText
 * turns attribute pairs into name=value lines closed by an empty line, and rcptRequest builds a
 * RCPT-stage request from fixed defaults. PolicyClient writes raw bytes and reads replies back.
 * Replies are cut from pending_, a buffer that keeps any bytes received beyond the current reply,
 * so several replies sent in one burst are returned one per reply() call, in order. closedByServer
 * reads into the same buffer, so it reports a close only once earlier replies have been consumed.
 */
#include "policy_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace twql::test {

// Duplicate names are written in order, each on its own line; e.g. {{"a","1"},{"a","2"}} gives
// "a=1\na=2\n\n".
std::string requestText(const Attrs& attrs) {
    std::string text;
    for (const auto& [name, value] : attrs) text += name + "=" + value + "\n";
    return text + "\n";
}

// The defaults describe an authenticated TLS sender at RCPT, with recipient_count and size both 0;
// the SASL login also serves as the sender address.
Attrs rcptRequest(std::string_view saslUsername, std::string_view instance, const Attrs& extra) {
    Attrs attrs = {
        {"request", "smtpd_access_policy"},
        {"protocol_state", "RCPT"},
        {"protocol_name", "ESMTP"},
        {"client_address", "192.0.2.10"},
        {"sasl_method", "PLAIN"},
        {"sasl_username", std::string(saslUsername)},
        {"sender", std::string(saslUsername)},
        {"recipient", "someone@example.net"},
        {"recipient_count", "0"},
        {"instance", std::string(instance)},
        {"encryption_protocol", "TLSv1.3"},
        {"size", "0"},
    };
    // Appended after the defaults rather than merged, so a name given in extra appears twice and
    // its later line is the one that wins.
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    return attrs;
}

PolicyClient::PolicyClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // A server that never answers fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On failure the socket is closed here because the destructor does not run for a constructor
    // that throws.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect to policy server on port " + std::to_string(port));
    }
}

PolicyClient::~PolicyClient() {
    if (fd_ >= 0) ::close(fd_);
}

void PolicyClient::send(std::string_view raw) {
    while (!raw.empty()) {
        // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE, which would kill the
        // test process; the error comes back as a return value instead.
        ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the server closed: the reply read tells
        // A partial write leaves the rest in raw for the next pass.
        raw.remove_prefix(static_cast<size_t>(n));
    }
}

std::optional<std::string> PolicyClient::reply() {
    for (;;) {
        // A reply ends at the first blank line; e.g. pending_ "action=DUNNO\n\naction=RE" yields
        // "DUNNO" and keeps "action=RE" for the next call.
        auto end = pending_.find("\n\n");
        if (end != std::string::npos) {
            std::string whole = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            EXPECT_EQ(whole.rfind("action=", 0), 0u) << "reply: " << whole;
            EXPECT_EQ(whole.find('\n'), std::string::npos) << "reply: " << whole;
            // Strips the 7-character "action=" prefix; min keeps substr in range when a malformed
            // reply is shorter than that.
            return whole.substr(std::min<size_t>(whole.size(), 7));
        }
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN or EWOULDBLOCK here means the SO_RCVTIMEO timeout set in the constructor has
        // expired.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ADD_FAILURE() << "no reply from the policy server within 10 s";
            return std::nullopt;
        }
        // Zero is an orderly close, and other errors also end the read; bytes still in pending_
        // mean the server closed mid-reply.
        if (n <= 0) {
            EXPECT_EQ(pending_, "") << "partial reply before the connection closed";
            return std::nullopt;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool PolicyClient::closedByServer() {
    if (!pending_.empty()) return false;
    char c;
    for (;;) {
        // Blocks for at most the receive timeout, and a timeout returns false; a byte that does
        // arrive is kept in pending_ so that a following reply() still sees it.
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) pending_.push_back(c);
        // A reset (unread data discarded on close) also means closed.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

}  // namespace twql::test
