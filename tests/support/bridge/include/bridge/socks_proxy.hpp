// A SOCKS5 proxy on 127.0.0.1 (no authentication, CONNECT only) that maps Tor v3 names to
// local ports, so that the node reaches personas through onion entries of its address book,
// and forwards IPv4 and IPv6 targets as they are. Unknown names get "host unreachable".
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/detail/loopback.hpp"

namespace tarvenix::bridge {

class SocksProxy {
public:
    SocksProxy();
    ~SocksProxy();
    SocksProxy(const SocksProxy&) = delete;
    SocksProxy& operator=(const SocksProxy&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // Connections to `onion` (a 62-character ".onion" name) go to 127.0.0.1:`port`.
    void map(const std::string& onion, std::uint16_t port);
    // Destinations asked for, in order ("name:port" or "ip:port").
    std::vector<std::string> requests() const;

    void stop();

private:
    void accept_loop();
    void serve(int client);

    mutable std::mutex mutex_;
    std::map<std::string, std::uint16_t> names_;
    std::vector<std::string> requests_;
    std::list<int> open_;  // sockets to shut at stop
    std::list<std::thread> threads_;
    detail::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

}  // namespace tarvenix::bridge
