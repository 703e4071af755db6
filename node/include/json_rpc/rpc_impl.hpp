// The JSON-RPC server state shared by every request, and the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/network.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "json_rpc/request.hpp"
#include "json_rpc/res.hpp"
#include "rt/time.hpp"
#include "watch_only/lib.hpp"
#include "watch_only/rescan.hpp"
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"
#include "wire/p2p_wire/node/mod.hpp"
#include "wire/p2p_wire/node_handle.hpp"

namespace tarvenix::json_rpc {

using watch_only::BlockSource;

// The requests being served, for "getrpcinfo". Entries are keyed by an internal sequence
// number, not by the client's id: clients often send the same id on every call.
class InflightTable {
public:
    struct Entry {
        std::string method;
        rt::SteadyTime started;
    };

    // Removes its entry when the request ends in any way, its connection's end included.
    class Registration {
    public:
        Registration(InflightTable& table, std::uint64_t key) : table_(&table), key_(key) {}
        Registration(Registration&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(o.key_) {}
        Registration& operator=(Registration&&) = delete;
        ~Registration();

    private:
        InflightTable* table_;
        std::uint64_t key_;
    };

    Registration add(std::string method, rt::SteadyTime now);
    std::vector<Entry> snapshot() const;
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;  // held for single map operations only, never across a wait
    std::uint64_t next_key_ = 0;
    std::map<std::uint64_t, Entry> entries_;
};

// The services the methods answer from; shared with the node and the other servers.
struct RpcServices {
    std::shared_ptr<chain::ChainState> chain;
    std::shared_ptr<watch_only::AddressCache> wallet;
    wire::NodeHandle node;
    std::shared_ptr<BlockSource> blocks;  // over `node` outside tests
    wire::node::SharedKillSignal kill;
    std::shared_ptr<const compact_filters::NetworkFilters> filters;  // absent without compact filters
};

struct RpcConfig {
    bitcoin::Network network = bitcoin::Network::Bitcoin;
    std::string user_agent;
    std::optional<wire::BitcoinSocketAddr> proxy;
    bool prefer_v2_transport = false;  // the "addnode" default: v1 fallback is not allowed
    std::string log_path;  // empty when no log file is configured
    std::filesystem::path chain_store_dir;  // the store's "chaindata", for its size on disk
    // Time for uptime and request durations; tests move it forward.
    std::shared_ptr<const rt::Clock> clock = std::make_shared<rt::Clock>();
    // Back-off of the background rescans' block fetches.
    watch_only::RescanTimings rescan_timings;
    // Sees how each background rescan ended; the methods that start one do not wait for it.
    std::function<void(const watch_only::RescanOutcome&)> on_rescan_end;
};

class RpcImpl {
public:
    RpcImpl(RpcServices services, RpcConfig config)
        : services_(std::move(services)), config_(std::move(config)), started_(config_.clock->now()) {}

    const chain::ChainState& chain() const { return *services_.chain; }
    watch_only::AddressCache& wallet() const { return *services_.wallet; }
    const wire::NodeHandle& node() const { return services_.node; }
    BlockSource& blocks() { return *services_.blocks; }
    wire::node::KillSignal& kill() const { return *services_.kill; }
    const compact_filters::NetworkFilters* filters() const { return services_.filters.get(); }
    const RpcConfig& config() const { return config_; }
    rt::SteadyTime now() const { return config_.clock->now(); }
    rt::SteadyTime started() const { return started_; }
    InflightTable& inflight() { return inflight_; }

    // Starts a rescan on `executor` without waiting for it.
    void spawn_rescan(const boost::asio::any_io_executor& executor, std::vector<Bytes> scripts, std::optional<std::uint32_t> start,
                      std::optional<std::uint32_t> stop) const;

private:
    RpcServices services_;
    RpcConfig config_;
    rt::SteadyTime started_;
    InflightTable inflight_;
};

using MethodResult = Result<nlohmann::json, JsonRpcError>;

// Version check, in-flight registration for the whole call, method lookup by exact name,
// then the method.
rt::Task<MethodResult> handle_json_rpc_request(std::shared_ptr<RpcImpl> impl, RpcRequest request);

}  // namespace tarvenix::json_rpc
