/*
 * Listens on the loopback address and hands out accepted sockets one at a time, while a pipe lets
 * another thread end the wait. Closing an accepted socket is the caller's task.
 */
#include "bridge/detail/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvenix::bridge::detail {

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no socket to listen on");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one and getsockname has to report which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

int LoopbackListener::accept() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The wake byte is never read back, so once woken, every later call returns -1 too.
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return -1;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Sends small messages at once instead of waiting to merge them.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
}

void LoopbackListener::wake() {
    const std::uint8_t byte = 0;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
}

}  // namespace tarvenix::bridge::detail
