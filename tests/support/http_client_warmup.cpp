#include "support/http_client_warmup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <httplib.h>

namespace twql::test {

namespace {

// One fixed answer to one request on a loopback port of our own.
bool readOneAnswer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return false;
    }
    std::thread answer([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        static constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] ssize_t sent = ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    httplib::Client client("127.0.0.1", ntohs(addr.sin_port));
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto res = client.Get("/");
    ::shutdown(listener, SHUT_RDWR);  // frees the accept if the client never connected
    answer.join();
    ::close(listener);
    return res && res->status == 204;
}

}  // namespace

void warmUpHttpClient() {
    // A static of our own, whose guard ThreadSanitizer does see: every later client
    // happens after the library's first parse.
    [[maybe_unused]] static const bool warm = readOneAnswer();
}

}  // namespace twql::test
