// What the personas and the proxy share: a listening socket on 127.0.0.1 with a port chosen
// by the system, whose accept can be woken for shut-down, and whole reads and writes.
#pragma once

#include <cstdint>

#include "peer_support/socket_io.hpp"

namespace tarvenix::bridge::detail {

class LoopbackListener {
public:
    LoopbackListener();  // throws std::runtime_error when no socket can listen
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection (TCP_NODELAY set), or -1 once wake() was called.
    int accept();
    void wake();

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

using tarvenix::testing::read_exact;
using tarvenix::testing::write_exact;

}  // namespace tarvenix::bridge::detail
