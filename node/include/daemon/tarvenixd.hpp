// The daemon: turns a configuration into a running node with its wallet, JSON-RPC server and
// Electrum listeners, and owns the kill signal that stops the node.
//
// Start-up does everything that can fail first (the data directory, the stores, the node's
// construction, address resolution, every listener and the TLS material) and spawns tasks only
// once all of it succeeded, so a failed start leaves no task, listener or credential behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "daemon/config.hpp"
#include "daemon/config_file.hpp"
#include "daemon/error.hpp"
#include "daemon/resolve.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "watch_only/lib.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::daemon {

// What a successful start listens on.
struct Listening {
    std::optional<SocketAddr> json_rpc;
    std::optional<SocketAddr> electrum;
    std::optional<SocketAddr> electrum_tls;
    std::optional<std::filesystem::path> cookie;
};

class Tarvenixd {
public:
    // Starts nothing and touches no file.
    explicit Tarvenixd(Config config);
    ~Tarvenixd();
    Tarvenixd(const Tarvenixd&) = delete;
    Tarvenixd& operator=(const Tarvenixd&) = delete;

    const Config& config() const { return config_; }
    const wire::node::SharedKillSignal& kill_signal() const { return kill_signal_; }

    // Runs the whole start-up on the calling thread; the tasks it spawns run on `runtime`,
    // which must outlive them. One start per object: a second call fails, as does a start on
    // a data directory that another started daemon of any process holds.
    Result<Listening, DaemonError> start(rt::Runtime& runtime);

    // Raises the kill signal; the node task shuts down on its own, the servers go on serving.
    void stop() { kill_signal_->set(); }

    // Waits until the node task has finished its shut-down (the anchors, "peers.json" and the
    // chain flush), at most `limit`. True when it has, or when no node task was spawned.
    bool wait_node_shutdown(std::chrono::milliseconds limit);

    // The watch-only wallet over the store in the data directory, fed with every configured
    // descriptor, extended public key and address.
    Result<std::shared_ptr<watch_only::AddressCache>, DaemonError> setup_wallet();

private:
    struct Started;
    Result<Started, DaemonError> prepare(rt::Runtime& runtime);
    void spawn(rt::Runtime& runtime, Started started);

    Config config_;
    wire::node::SharedKillSignal kill_signal_ = std::make_shared<wire::node::KillSignal>();
    ConfigFileCell config_file_;
    std::atomic<bool> start_claimed_{false};
    std::optional<rt::OneshotReceiver<std::monostate>> stop_notify_;
    rt::Clock clock_;
    // An exclusive lock on the data directory while the daemon holds its stores.
    UniqueFd datadir_lock_;
};

}  // namespace tarvenix::daemon
