// An Electrum server over a real chain state and wallet in a scratch directory, a scripted
// node behind its node handle, and listeners on 127.0.0.1 with ports chosen by the system;
// for the tests and the benchmark.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain_builder/chain_builder.hpp"
#include "electrum/electrum_protocol.hpp"
#include "rt/runtime.hpp"
#include "scripted_client.hpp"
#include "watch_only/lib.hpp"
#include "wire/p2p_wire/node_handle.hpp"

namespace tarvenix::electrum::test {

// The node side of a NodeHandle: answers block requests from the blocks it was given and
// broadcasts with the configured outcome, and records what it was asked.
class ScriptedNode {
public:
    enum class Blocks { Serve, Missing, Silent };

    ScriptedNode();
    wire::NodeHandle handle() const { return wire::NodeHandle(sender_); }
    // The node task; runs until the runtime stops.
    rt::Task<void> run();

    void add_block(const bitcoin::Block& block);
    void set_blocks(Blocks mode);
    // Broadcasts are refused with this error from now on (accepted when none).
    void refuse_broadcasts(std::optional<domain::MempoolError> error);
    // Broadcasts go unanswered from now on.
    void hold_broadcasts();
    // Broadcasts and block requests seen so far.
    std::vector<bitcoin::Transaction> broadcasts() const;
    std::size_t block_requests() const;
    // Wait (bounded, for a broken server) until `n` block requests or broadcasts were seen.
    bool wait_block_requests(std::size_t n);
    bool wait_broadcasts(std::size_t n);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    wire::NodeSender sender_;
    rt::Receiver<wire::NodeNotification> inbox_;
    std::map<bitcoin::uint256, bitcoin::Block> blocks_;
    Blocks mode_ = Blocks::Serve;
    template <class Seen>
    bool wait_until(Seen seen);

    std::optional<domain::MempoolError> refusal_;
    bool hold_broadcasts_ = false;
    std::vector<bitcoin::Transaction> broadcasts_;
    std::size_t block_requests_ = 0;
    std::vector<wire::ResponseSender> held_;  // replies a silent node never gives
};

// Transactions the wallet's store pretends not to hold; shared with the server's threads.
struct HiddenTransactions {
    mutable std::mutex mutex;
    std::set<bitcoin::uint256> txids;
    bool contains(const bitcoin::uint256& txid) const {
        std::lock_guard lock(mutex);
        return txids.contains(txid);
    }
};

struct HarnessOptions {
    ServerOptions server;
    bool tls = false;
    bool filters = false;
};

class ServerHarness {
public:
    explicit ServerHarness(HarnessOptions options = {});
    ~ServerHarness();

    std::uint16_t plain_port() const { return plain_port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    std::unique_ptr<ScriptedClient> client() { return ScriptedClient::plain(plain_port_); }

    chain::ChainState& chain() { return *chain_; }
    watch_only::AddressCache& wallet() { return *wallet_; }
    ScriptedNode& node() { return node_; }
    testing::ChainBuilder& builder() { return builder_; }
    rt::Clock& clock() { return clock_; }
    rt::Runtime& runtime() { return runtime_; }

    // Mines a block with `txs` on the builder, accepts its header and connects it; the node
    // can then serve it. The filter of the block is stored when filters are on, and the
    // filters' height moves on to it, as the node does.
    testing::BuiltBlock mine(std::vector<bitcoin::Transaction> txs = {});
    // Only the header: the chain grows without the block being connected.
    void mine_header_only();
    // The wallet's store answers as if the transaction had never been recorded.
    void hide_transaction(const bitcoin::uint256& txid);

private:
    // First, so that it goes last: the queues and timers of the members belong to it.
    rt::Runtime runtime_{rt::RuntimeOptions{2, 2, "electrum-test"}};
    tarvenix::testing::TempDir dir_;
    rt::Clock clock_;
    testing::ChainBuilder builder_;
    std::shared_ptr<chain::ChainState> chain_;
    std::shared_ptr<watch_only::AddressCache> wallet_;
    std::shared_ptr<compact_filters::NetworkFilters> filters_;
    ScriptedNode node_;
    std::shared_ptr<HiddenTransactions> hidden_;
    std::uint16_t plain_port_ = 0;
    std::uint16_t tls_port_ = 0;
};

// A transaction spending `coin` (the builder signs it) into `outputs`.
bitcoin::Transaction pay(const testing::Coin& coin, std::vector<bitcoin::TxOut> outputs);
// The script of the builder's key `seed` of kind P2WPKH, which no block of the builder pays.
bitcoin::Script wallet_script(std::uint32_t seed);
// A coin of such a script, for spending it.
testing::Coin wallet_coin(std::uint32_t seed, const bitcoin::Transaction& tx, std::uint32_t vout);
std::string script_hash_hex(const bitcoin::Script& script);
// A listener on 127.0.0.1 with a port chosen by the system, written to `port`.
tcp::acceptor loopback_listener(rt::Runtime& runtime, std::uint16_t& port);

}  // namespace tarvenix::electrum::test
