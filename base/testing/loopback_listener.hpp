#pragma once

// The listening socket of a test's own server: TCP on 127.0.0.1, at a port the system picks,
// closed with its owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace kestu::base::testing {

class LoopbackListener {
  public:
    // Also ignores SIGPIPE, so that a client that hangs up mid-answer does not end the test.
    explicit LoopbackListener(int backlog) {
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        listening_ = ::listen(fd_, backlog) == 0 && bound;
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // False when binding or listening failed.
    bool listening() const { return listening_; }
    std::uint16_t port() const { return port_; }

    // The next connection's socket, or -1 (also once shut down).
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

    // Wakes a thread blocked in accept(), and every later accept() fails.
    void shut_down() const { ::shutdown(fd_, SHUT_RDWR); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool listening_ = false;
};

}  // namespace kestu::base::testing
