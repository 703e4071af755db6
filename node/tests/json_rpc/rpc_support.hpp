// A JSON-RPC server on 127.0.0.1 over a chain fed by the chain builder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/temp_dir.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain_builder/chain_builder.hpp"
#include "basic_auth.hpp"
#include "http_client.hpp"
#include "json_rpc/server.hpp"
#include "watch_only/lib.hpp"
#include "watch_only/rescan.hpp"

namespace tarvenix::json_rpc::test {

inline const char* kUser = "alice";
inline const char* kPassword = "correct horse";

// Blocks by hash, as peers would deliver them; a hash can be held back until released.
class MapBlockSource final : public BlockSource {
public:
    void add(const bitcoin::Block& block) {
        std::lock_guard lock(mutex_);
        blocks_[block.hash()] = block;
    }
    void hold(const bitcoin::uint256& hash) {
        std::lock_guard lock(mutex_);
        held_ = hash;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.reset();
    }
    // The next `times` asks for `hash` answer that the peer does not have it.
    void withhold(const bitcoin::uint256& hash, std::size_t times) {
        std::lock_guard lock(mutex_);
        withheld_[hash] = times;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256& hash) override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (held_ != hash) break;
            }
            co_await rt::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex_);
        ++calls_;
        if (auto w = withheld_.find(hash); w != withheld_.end() && w->second > 0) {
            --w->second;
            co_return std::optional<bitcoin::Block>();
        }
        const auto it = blocks_.find(hash);
        if (it == blocks_.end()) co_return std::optional<bitcoin::Block>();
        co_return std::optional<bitcoin::Block>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<bitcoin::uint256, bitcoin::Block> blocks_;
    std::map<bitcoin::uint256, std::size_t> withheld_;
    std::optional<bitcoin::uint256> held_;
    std::size_t calls_ = 0;
};

// What the served endpoint is wired to beside its own chain and wallet.
struct FixtureOptions {
    // A running node's handle and stop flag, whose peers then serve the whole blocks; without
    // one every node call fails as after a stop and blocks come from `blocks`.
    std::optional<wire::NodeHandle> node;
    wire::node::SharedKillSignal kill = std::make_shared<wire::node::KillSignal>();
    bool filters = true;  // a compact-filter index kept over the fixture's blocks
};

// A served JSON-RPC endpoint over a regtest chain of `height` mined blocks, with an empty
// wallet and a filter for every block.
class RpcFixture {
public:
    // `extra` credentials are accepted beside the fixture's own user.
    explicit RpcFixture(std::uint32_t height = 0, AuthLimits limits = {}, Auth extra = {},
                        FixtureOptions options = {});
    ~RpcFixture();

    std::uint16_t port() const { return server_->local_endpoint().port(); }
    std::string auth() const { return basic(kUser, kPassword); }
    // A POST with valid credentials, its reply parsed.
    nlohmann::json call(const std::string& body, long expect_status = 200);
    nlohmann::json call(const std::string& method, const nlohmann::json& params, long expect_status = 200);

    testing::ChainBuilder builder;
    std::vector<testing::BuiltBlock> built;  // heights 1..blocks
    std::shared_ptr<chain::ChainState> chain;
    std::shared_ptr<MapBlockSource> blocks = std::make_shared<MapBlockSource>();
    std::shared_ptr<rt::Clock> clock = std::make_shared<rt::Clock>();
    std::shared_ptr<AuthGate> gate;
    std::shared_ptr<watch_only::AddressCache> wallet;
    std::shared_ptr<compact_filters::NetworkFilters> filters;
    wire::node::SharedKillSignal kill;
    std::shared_ptr<RpcImpl> impl;

    HttpClient& client() { return *client_; }

    // Mines one more block (with a spend when coins are ripe) and connects it.
    void extend();
    // Mines, connects and files a block of `txs`.
    const testing::BuiltBlock& extend_with(std::vector<bitcoin::Transaction> txs);
    // A block paying `value` to `script` from one ripe coin.
    const testing::BuiltBlock& pay(const bitcoin::Script& script, bitcoin::Amount value);

    // Waits until `count` background rescans have ended, and gives their outcomes.
    std::vector<watch_only::RescanOutcome> rescans(std::size_t count);

private:
    void file_filter(const bitcoin::Block& block, std::uint32_t height, const common::SpentUtxos& spent);

    std::mutex rescan_mutex_;
    std::condition_variable rescan_done_;
    std::vector<watch_only::RescanOutcome> rescans_;
    tarvenix::testing::TempDir dir_;
    rt::Runtime runtime_{rt::RuntimeOptions{2, 1, "rpc-test"}};
    std::unique_ptr<RpcServer> server_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace tarvenix::json_rpc::test
