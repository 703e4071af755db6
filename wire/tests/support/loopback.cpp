/*
 * Opens loopback sockets for the tests and runs small peers behind them. Listener binds and
 * listens in its constructor, so a client can connect before anyone accepts. EchoServer and
 * ScriptedSocks5 each own a Listener and a thread that uses it; their destructors join that
 * thread, which may be echoing until the client closes, so close the client first. Microsocks
 * instead starts a real proxy as a child process, finding a free port with a short-lived Listener
 * and waiting until a connection succeeds.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "peer_support/socket_io.hpp"

extern char** environ;

namespace tarvenix::wire::testing {
namespace {

using tarvenix::testing::read_exact;

// A failed write needs no handling: the client under test sees the reply cut short.
void write_all(int fd, ByteSpan data) { tarvenix::testing::write_exact(fd, data.data(), data.size()); }

// Sends back every byte received until the peer closes.
void echo_until_closed(int fd) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        write_all(fd, ByteSpan(buf, static_cast<std::size_t>(n)));
    }
}

bool can_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Listener::Listener(const std::string& address, std::uint16_t port) {
    // Large enough for either family; a colon in the address selects IPv6. Every early return
    // leaves fd_ at -1, which ok() reports.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.find(':') == std::string::npos) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return;
        sa->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) return;
        sa->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // getsockname overwrites ss with the bound address, so port 0 comes back as the port the
    // system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    fd_ = fd;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::accept_one() const {
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait, so ~ScriptedSocks5 can join even when no client ever connects.
    if (::poll(&p, 1, 2000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

EchoServer::EchoServer(const std::string& address) : listener_(address) {
    if (!listener_.ok()) return;
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            echo_until_closed(fd);
            ::close(fd);
        }
    });
}

EchoServer::~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

ScriptedSocks5::ScriptedSocks5(Bytes method_reply, std::optional<Bytes> connect_reply, Ending ending)
    : listener_("127.0.0.1") {
    // Started in the body, not the initializer list, because mutex_ and received_ are declared
    // after thread_ and must exist before the thread uses them.
    thread_ = std::thread([this, method_reply = std::move(method_reply), connect_reply = std::move(connect_reply),
                           ending] {
        const int fd = listener_.accept_one();
        if (fd < 0) return;
        // Records n bytes only when all of them arrived; a short read adds nothing and ends the
        // script.
        auto take = [this, fd](std::size_t n) {
            Bytes b(n);
            if (!read_exact(fd, b.data(), n)) return false;
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), b.begin(), b.end());
            return true;
        };
        // Run on the spot, so each return below still reaches the close of fd.
        [&] {
            if (!take(3)) return;
            if (ending == Ending::CloseAfterGreeting) return;
            write_all(fd, method_reply);
            // Only 5, 0 (version 5, no authentication) lets the client go on to its request; after
            // another reply the connection is closed.
            if (method_reply.size() != 2 || method_reply[0] != 5 || method_reply[1] != 0) return;
            // Version, command, reserved byte and address type, so the type is the last byte
            // recorded.
            if (!take(4)) return;
            std::uint8_t atyp = 0;
            std::size_t name_len = 0;
            {
                std::lock_guard lock(mutex_);
                atyp = received_.back();
            }
            if (atyp == 3) {
                if (!take(1)) return;
                std::lock_guard lock(mutex_);
                name_len = received_.back();
            }
            // Type 1 is IPv4, 4 is IPv6, 3 a name with its length in front. For "localhost" the
            // length byte is 9, so 9 + 2 bytes follow, the last two being the port.
            const std::size_t addr_len = atyp == 1 ? 4 : atyp == 4 ? 16 : name_len;
            if (!take(addr_len + 2)) return;
            if (connect_reply) write_all(fd, *connect_reply);
            if (ending == Ending::CloseAfterReply) return;
            // Echo whatever follows, so a finished exchange can be checked end to end.
            echo_until_closed(fd);
        }();
        ::close(fd);
    });
}

ScriptedSocks5::~ScriptedSocks5() {
    if (thread_.joinable()) thread_.join();
}

// Holds what take recorded, the greeting and the request; bytes echoed afterwards are not added.
Bytes ScriptedSocks5::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(path);
    std::string dir;
    // An empty PATH entry makes the candidate relative, so the current directory is searched.
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

Microsocks::Microsocks() {
    const auto program = find_program("microsocks");
    if (!program) return;
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        std::uint16_t port = 0;
        {
            // Bound to port 0 to learn a free port, then closed at the end of the block so the
            // child can bind it.
            Listener probe("127.0.0.1");
            if (!probe.ok()) return;
            port = probe.port();
        }
        const std::string port_text = std::to_string(port);
        std::vector<std::string> args = {*program, "-i", "127.0.0.1", "-p", port_text};
        std::vector<char*> argv;
        // argv points into the strings in args, so args must stay unchanged until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // It logs every connection; the test output stays readable without.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (can_connect(port)) {
                pid_ = pid;
                port_ = port;
                break;
            }
            exited = ::waitpid(pid, nullptr, WNOHANG) == pid;  // e.g. the port was taken meanwhile
            if (exited) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An exited child was already reaped by waitpid and its pid may be reused, so only one
        // still alive is killed. Either way the loop may try again with a newly probed port.
        if (pid_ < 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

Microsocks::~Microsocks() {
    // kill with -1 would signal every process the user may signal, so a proxy that never started
    // stops here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace tarvenix::wire::testing
