#include "bridge/socks_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bridge/detail/loopback.hpp"

namespace tarvenix::bridge {

namespace {

using detail::read_exact;
using detail::write_exact;

// Copies both directions until either side closes.
void relay(int a, int b) {
    std::uint8_t buffer[65536];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error is handled like data: once nothing is left to read, recv returns
            // 0 or -1 and ends the relay, whereas skipping it would make poll return at once again
            // and again.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !write_exact(to, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}

}  // namespace

SocksProxy::SocksProxy() {
    acceptor_ = std::thread([this] { accept_loop(); });
}

SocksProxy::~SocksProxy() { stop(); }

void SocksProxy::map(const std::string& onion, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    names_[onion] = port;
}

std::vector<std::string> SocksProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void SocksProxy::stop() {
    if (stopping_.exchange(true)) return;
    listener_.wake();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is joined first because it appends to threads_; after that the list can be
    // walked without the lock. Holding mutex_ here would deadlock, as serve() needs it to finish.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
}

void SocksProxy::accept_loop() {
    while (!stopping_) {
        const int fd = listener_.accept();
        if (fd < 0) break;
        std::lock_guard lock(mutex_);
        // Checked again under the lock: stop() sets the flag before it sweeps open_, so a client
        // is either in the list for that sweep or closed here.
        if (stopping_) {
            ::close(fd);
            break;
        }
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void SocksProxy::serve(int client) {
    int target = -1;
    // Each exit of serve() goes through this once, without mutex_ held, since it takes the lock
    // itself. Removing and closing under one lock keeps stop() from shutting down a descriptor
    // number that has been reused.
    const auto finish = [&] {
        std::lock_guard lock(mutex_);
        open_.remove(client);
        ::close(client);
        if (target >= 0) {
            open_.remove(target);
            ::close(target);
        }
    };
    // Greeting: version 5 and the offered methods; only "no authentication" is taken.
    std::uint8_t head[2];
    if (!read_exact(client, head, 2) || head[0] != 5) return finish();
    std::uint8_t methods[255];
    // head[1] is the number of methods, at most 255, so the buffer is large enough. A count of 0
    // finds no match and is refused.
    if (!read_exact(client, methods, head[1]) || std::memchr(methods, 0, head[1]) == nullptr) {
        const std::uint8_t refuse[2] = {5, 0xff};
        write_exact(client, refuse, 2);
        return finish();
    }
    const std::uint8_t chosen[2] = {5, 0};
    std::uint8_t request[4];
    if (!write_exact(client, chosen, 2) || !read_exact(client, request, 4) || request[0] != 5 || request[1] != 1)
        return finish();

    sockaddr_storage dest{};
    socklen_t dest_len = 0;
    std::string shown;
    bool known = true;
    std::uint8_t port_bytes[2];
    if (request[3] == 1 || request[3] == 4) {
        const bool v4 = request[3] == 1;
        std::uint8_t ip[16];
        if (!read_exact(client, ip, v4 ? 4 : 16) || !read_exact(client, port_bytes, 2)) return finish();
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v4 ? AF_INET : AF_INET6, ip, text, sizeof text);
        // Network order, high byte first: bytes 0x1f and 0x90 give 0x1f90, which is 8080.
        const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
        shown = std::string(text) + ":" + std::to_string(port);
        if (v4) {
            auto* a = reinterpret_cast<sockaddr_in*>(&dest);
            a->sin_family = AF_INET;
            std::memcpy(&a->sin_addr, ip, 4);
            a->sin_port = htons(port);
            dest_len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&dest);
            a->sin6_family = AF_INET6;
            std::memcpy(&a->sin6_addr, ip, 16);
            a->sin6_port = htons(port);
            dest_len = sizeof(sockaddr_in6);
        }
    } else if (request[3] == 3) {
        std::uint8_t n = 0;
        char name[256] = {};
        if (!read_exact(client, &n, 1) || !read_exact(client, reinterpret_cast<std::uint8_t*>(name), n) ||
            !read_exact(client, port_bytes, 2))
            return finish();
        const std::string host(name, n);
        shown = host + ":" + std::to_string(port_bytes[0] << 8 | port_bytes[1]);
        std::lock_guard lock(mutex_);
        const auto it = names_.find(host);
        known = it != names_.end();
        if (known) {
            auto* a = reinterpret_cast<sockaddr_in*>(&dest);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(it->second);
            dest_len = sizeof(sockaddr_in);
        }
    } else {
        return finish();
    }
    {
        // Logged before connecting, so unknown names and failed connections show up in requests()
        // too.
        std::lock_guard lock(mutex_);
        requests_.push_back(shown);
    }
    if (known) {
        target = ::socket(dest.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::lock_guard lock(mutex_);
        if (target >= 0) open_.push_back(target);
    }
    if (!known || target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&dest), dest_len) != 0) {
        // Host unreachable (unknown name) or connection refused.
        const std::uint8_t failed[10] = {5, static_cast<std::uint8_t>(known ? 5 : 4), 0, 1, 0, 0, 0, 0, 0, 0};
        write_exact(client, failed, sizeof failed);
        return finish();
    }
    const std::uint8_t granted[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (write_exact(client, granted, sizeof granted) && !stopping_) relay(client, target);
    finish();
}

}  // namespace tarvenix::bridge
