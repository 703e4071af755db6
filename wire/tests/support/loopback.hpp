// Loopback servers for the peer-layer tests: a TCP echo server, a scripted SOCKS5 proxy and a
// launcher for a real SOCKS5 proxy (microsocks) when it is installed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/testing/skip.hpp"

namespace tarvenix::wire::testing {

// A listening TCP socket on a loopback address ("127.0.0.1" or "::1") and the given port, or one
// chosen by the system for port 0; closed on destruction.
class Listener {
public:
    explicit Listener(const std::string& address, std::uint16_t port = 0);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // Waits up to two seconds for a connection; -1 when none came.
    int accept_one() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Echoes every byte back on each connection until the peer closes.
class EchoServer {
public:
    explicit EchoServer(const std::string& address);
    ~EchoServer();
    bool ok() const { return listener_.ok(); }
    std::uint16_t port() const { return listener_.port(); }

private:
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A SOCKS5 proxy that answers one connection from a script and records what the client sent.
class ScriptedSocks5 {
public:
    enum class Ending : std::uint8_t {
        Echo,            // after the connect reply, echo whatever the client sends
        CloseAfterReply, // close right after the connect reply
        CloseAfterGreeting,  // close instead of answering the greeting
    };
    // `method_reply` is sent after the greeting; `connect_reply` (if any) after the request.
    ScriptedSocks5(Bytes method_reply, std::optional<Bytes> connect_reply, Ending ending = Ending::Echo);
    ~ScriptedSocks5();
    std::uint16_t port() const { return listener_.port(); }
    // Everything the client sent, once the exchange ended.
    Bytes received();

private:
    Listener listener_;
    std::thread thread_;
    std::mutex mutex_;
    Bytes received_;
};

// The path of a program found on PATH, if any.
std::optional<std::string> find_program(const std::string& name);

// Why a test that needs the real SOCKS5 proxy did not run (see TVX_SKIP_OR_FAIL).
inline constexpr const char* kNoMicrosocks = "microsocks is not installed (scripts/setup installs it)";

// A microsocks process listening on 127.0.0.1 at a free port; killed on destruction.
class Microsocks {
public:
    Microsocks();
    ~Microsocks();
    // False when the program is absent or did not start listening.
    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tarvenix::wire::testing
