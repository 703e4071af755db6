// Whole reads and writes on a blocking socket, for test peers and proxies on loopback.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace tarvenix::testing {

// False once the peer closed or the socket failed before `n` bytes arrived.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Never raises SIGPIPE: a closed peer gives false.
inline bool write_exact(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace tarvenix::testing
