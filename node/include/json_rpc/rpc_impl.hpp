// The JSON-RPC server state shared by every request, and the dispatcher.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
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

namespace tarvenix::json_rpc {

// Where whole blocks come from: the node keeps none, so they are asked of its peers. The
// error is the text of a call that could not be made; nullopt means no peer had the block.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256& hash) = 0;
};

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

struct RpcConfig {
    bitcoin::Network network = bitcoin::Network::Bitcoin;
    std::string log_path;  // empty when no log file is configured
    std::filesystem::path chain_store_dir;  // the store's "chaindata", for its size on disk
    // Time for uptime and request durations; tests move it forward.
    std::shared_ptr<const rt::Clock> clock = std::make_shared<rt::Clock>();
};

class RpcImpl {
public:
    RpcImpl(std::shared_ptr<chain::ChainState> chain, std::shared_ptr<BlockSource> blocks, RpcConfig config)
        : chain_(std::move(chain)), blocks_(std::move(blocks)), config_(std::move(config)),
          started_(config_.clock->now()) {}

    const chain::ChainState& chain() const { return *chain_; }
    BlockSource& blocks() { return *blocks_; }
    const RpcConfig& config() const { return config_; }
    rt::SteadyTime now() const { return config_.clock->now(); }
    rt::SteadyTime started() const { return started_; }
    InflightTable& inflight() { return inflight_; }

private:
    std::shared_ptr<chain::ChainState> chain_;
    std::shared_ptr<BlockSource> blocks_;
    RpcConfig config_;
    rt::SteadyTime started_;
    InflightTable inflight_;
};

using MethodResult = Result<nlohmann::json, JsonRpcError>;

// Version check, in-flight registration for the whole call, method lookup by exact name,
// then the method.
rt::Task<MethodResult> handle_json_rpc_request(std::shared_ptr<RpcImpl> impl, RpcRequest request);

}  // namespace tarvenix::json_rpc
