// The protocol floor for the policy benchmark: a server that answers "action=DUNNO" to
// every request and does nothing else. One epoll loop, no parsing beyond finding the
// empty line that ends a request. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace {

// Remembers across recv calls whether the next byte starts a line, so a blank line split between
// two reads is still found.
struct Conn {
    bool atLineStart = true;
};

}  // namespace

int main(int argc, char** argv) {
    std::string addr = argc > 1 ? argv[1] : "127.0.0.1:10031";
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "usage: dunno_server HOST:PORT\n");
        return 2;
    }
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is the atoi of the text after the last colon. The host part must be numeric IPv4
    // for inet_pton.
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, SOMAXCONN) != 0) {
        std::perror("dunno_server: listen");
        return 1;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::unordered_map<int, Conn> conns;
    static const char kReply[] = "action=DUNNO\n\n";
    epoll_event events[256];
    char buf[16384];
    std::string out;
    for (;;) {
        // Waits with no timeout. Each readable event gets one recv of up to 16 KiB.
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                conns[c] = Conn{};
                continue;
            }
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                // Interrupted or empty reads wait for the next event. End of stream or any other
                // error closes the socket and drops its state.
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                ::close(fd);
                conns.erase(fd);
                continue;
            }
            // operator[] default-constructs state for a descriptor not yet seen.
            Conn& c = conns[fd];
            out.clear();
            for (ssize_t k = 0; k < got; ++k) {
                if (buf[k] != '\n') {
                    c.atLineStart = false;
                    continue;
                }
                // A newline that arrives at the start of a line, the second byte of "\n\n", ends
                // one request, so pipelined requests in one read each get a reply. A lone "\n" on
                // a fresh connection also counts, because atLineStart starts true.
                if (c.atLineStart) out.append(kReply, sizeof kReply - 1);
                c.atLineStart = true;
            }
            // All replies from this read go out in one send. MSG_NOSIGNAL stops a closed peer from
            // raising SIGPIPE.
            if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
}
