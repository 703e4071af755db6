/*
 * Runs an Electrum server inside the test process, over real chain, wallet and optional filter
 * stores, with a scripted node in place of the network. Mined blocks go from the chain builder
 * into the chain state, then to the node's map and the filter store, while the server's requests
 * to the node are answered by one coroutine according to modes the test sets. The test thread and
 * that coroutine share the node's state under one mutex, and a condition variable lets tests wait
 * for a request to arrive. Construction ends with a ping, so a finished harness has a server that
 * answers.
 */
#include "server_harness.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain/pruned_utreexo/merkle.hpp"
#include "common/common.hpp"
#include "compact_filters/bip158.hpp"
#include "watch_only/kv_database.hpp"

namespace tarvenix::electrum::test {

namespace asio = boost::asio;
using watch_only::KvDatabaseError;

// --- ScriptedNode ------------------------------------------------------------------------

ScriptedNode::ScriptedNode() {
    auto [sender, receiver] = rt::unbounded_queue<wire::NodeNotification>();
    sender_ = std::move(sender);
    inbox_ = std::move(receiver);
}

// Requests are handled one at a time. The mutex is taken after the wait for a message and released
// at the end of each pass, also on continue, so it is never held while the coroutine is suspended;
// otherwise the test's calls would block until the next message.
rt::Task<void> ScriptedNode::run() {
    for (;;) {
        auto n = co_await inbox_.receive();
        // An empty item means the queue has ended, and the task with it.
        if (!n) co_return;
        auto* user = std::get_if<wire::node_notification::FromUser>(&*n);
        if (user == nullptr) continue;
        std::lock_guard lock(mutex_);
        if (auto* block = std::get_if<wire::user_request::Block>(&user->request)) {
            ++block_requests_;
            // A woken waiter can take the mutex only when this pass ends, so by the time it
            // returns the request has already been answered or put aside.
            changed_.notify_all();
            if (mode_ == Blocks::Silent) {
                // The reply is moved into held_, so it is neither answered nor destroyed here, and
                // the requester is left waiting.
                held_.push_back(std::move(user->reply));
                continue;
            }
            auto it = blocks_.find(block->hash);
            std::optional<bitcoin::Block> found;
            // In Missing mode, or for an unknown hash, the reply is still sent but carries no
            // block. That is an answer, unlike Silent.
            if (mode_ == Blocks::Serve && it != blocks_.end()) found = it->second;
            user->reply.send(wire::node_response::Block{std::move(found)});
        } else if (auto* tx = std::get_if<wire::user_request::BroadcastTransaction>(&user->request)) {
            // Recorded before the outcome is chosen, so broadcasts() also counts transactions that
            // are then held or refused.
            broadcasts_.push_back(tx->tx);
            changed_.notify_all();
            if (hold_broadcasts_) {
                held_.push_back(std::move(user->reply));
                continue;
            }
            // Success is the transaction's own txid. A refusal replaces it for every broadcast
            // until refuse_broadcasts() is called with an empty optional.
            Result<bitcoin::uint256, domain::MempoolError> outcome = tx->tx.txid();
            if (refusal_) outcome = fail(*refusal_);
            user->reply.send(wire::node_response::BroadcastTransaction{std::move(outcome)});
        }
    }
}

void ScriptedNode::add_block(const bitcoin::Block& block) {
    std::lock_guard lock(mutex_);
    blocks_.insert_or_assign(block.hash(), block);
}

void ScriptedNode::set_blocks(Blocks mode) {
    std::lock_guard lock(mutex_);
    // Applies to requests handled from now on; replies already held stay unanswered even after a
    // change to Serve.
    mode_ = mode;
}

void ScriptedNode::refuse_broadcasts(std::optional<domain::MempoolError> error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
}

std::vector<bitcoin::Transaction> ScriptedNode::broadcasts() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, because run() may append to the vector as soon as the lock is released.
    return broadcasts_;
}

std::size_t ScriptedNode::block_requests() const {
    std::lock_guard lock(mutex_);
    return block_requests_;
}

void ScriptedNode::hold_broadcasts() {
    std::lock_guard lock(mutex_);
    hold_broadcasts_ = true;
}

// The predicate runs with the mutex held and is tested before the first wait, so an event that
// came before the call counts too. The result is the predicate's last value: false means that 30
// seconds passed without it.
template <class Seen>
bool ScriptedNode::wait_until(Seen seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), seen);
}

bool ScriptedNode::wait_block_requests(std::size_t n) {
    // The number is a total since the node was created, not a number of further requests; to wait
    // for one more, pass the current count plus one.
    return wait_until([&] { return block_requests_ >= n; });
}

bool ScriptedNode::wait_broadcasts(std::size_t n) {
    return wait_until([&] { return broadcasts_.size() >= n; });
}

// --- ServerHarness -----------------------------------------------------------------------

namespace {

// The wallet's store, able to lose a transaction record on request.
class HidingDatabase final : public watch_only::AddressCacheDatabase {
public:
    // Takes over the inner store but shares the hidden set with the harness, so a txid added after
    // the wallet was opened still takes effect.
    HidingDatabase(std::unique_ptr<watch_only::AddressCacheDatabase> inner,
                   std::shared_ptr<HiddenTransactions> hidden)
        : inner_(std::move(inner)), hidden_(std::move(hidden)) {}

    Result<std::vector<watch_only::CachedAddress>, KvDatabaseError> load() const override { return inner_->load(); }
    Result<std::vector<bitcoin::uint256>, KvDatabaseError> list_transactions() const override {
        return inner_->list_transactions();
    }
    Result<watch_only::Stats, KvDatabaseError> get_stats() const override { return inner_->get_stats(); }
    Result<std::vector<std::string>, KvDatabaseError> get_descriptors() const override {
        return inner_->get_descriptors();
    }
    Result<watch_only::CachedTransaction, KvDatabaseError> get_transaction(const bitcoin::uint256& txid) const override {
        // Only this lookup consults the hidden set. list_transactions() still names a hidden txid
        // and write() still passes it on, so the wallet can meet a transaction that is listed but
        // cannot be fetched.
        if (hidden_->contains(txid)) return fail(KvDatabaseError(KvDatabaseError::Kind::TransactionNotFound));
        return inner_->get_transaction(txid);
    }
    Result<std::uint32_t, KvDatabaseError> get_cache_height() const override { return inner_->get_cache_height(); }
    Result<void, KvDatabaseError> set_cache_height(std::uint32_t height) override {
        return inner_->set_cache_height(height);
    }
    Result<void, KvDatabaseError> write(const watch_only::WalletWrite& batch) override { return inner_->write(batch); }

private:
    std::unique_ptr<watch_only::AddressCacheDatabase> inner_;
    std::shared_ptr<HiddenTransactions> hidden_;
};

// The result is taken by value so that move-only contents, such as a unique_ptr to a store, can be
// moved out. The exception names only the part that failed, not the underlying error.
template <class T, class E>
T or_throw(Result<T, E> r, const char* what) {
    if (!r) throw std::runtime_error(what);
    return std::move(*r);
}

}  // namespace

tcp::acceptor loopback_listener(rt::Runtime& runtime, std::uint16_t& port) {
    // Port 0 lets the system pick a free port, which is then read back. This constructor also
    // binds and listens, so a client can connect before the accept loop has run.
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    return acceptor;
}

ServerHarness::ServerHarness(HarnessOptions options) : hidden_(std::make_shared<HiddenTransactions>()) {
    chain::FlatChainStoreConfig config(dir_.path() / "chaindata");
    config.block_index_size = 16384;
    config.headers_file_size = 4096;
    config.fork_file_size = 64;
    config.cache_size = 64;
    auto store = or_throw(chain::FlatChainStore::open(config), "chain store");
    chain_ = or_throw(chain::ChainState::create(std::move(store), chain::ChainState::Options{bitcoin::Network::Regtest,
                                                                                           chain::AssumeValidArg::disabled(),
                                                                                           [] { return 2'000'000'000; }}),
                      "chain state");
    auto db = or_throw(watch_only::KvDatabase::open(dir_.path() / "wallet", std::size_t{64} << 20), "wallet store");
    // The wallet is opened on top of the wrapper, so its transaction lookups pass through the
    // hidden set.
    wallet_ = or_throw(watch_only::AddressCache::open(std::make_unique<HidingDatabase>(std::move(db), hidden_),
                                                      std::make_unique<chain::ConsensusMerkle>()),
                       "wallet");
    // Without this option filters_ stays null, and mine() uses that to skip building filters.
    if (options.filters)
        filters_ = std::make_shared<compact_filters::NetworkFilters>(
            or_throw(compact_filters::FlatFiltersStore::open(dir_.path() / "cfilters"), "filter store"));

    // Both accept loops must get their link from this object before it is moved into main_loop()
    // below. The listeners are made while the arguments are evaluated, so the ports are known
    // before the first client connects.
    ElectrumServer server(wallet_, chain_, filters_, node_.handle(), clock_, options.server);
    asio::co_spawn(runtime_.make_strand(), client_accept_loop(loopback_listener(runtime_, plain_port_), server.link(), nullptr),
                   asio::detached);
    if (options.tls)
        asio::co_spawn(runtime_.make_strand(),
                       client_accept_loop(loopback_listener(runtime_, tls_port_), server.link(), self_signed_server_context()),
                       asio::detached);
    runtime_.spawn(node_.run());
    runtime_.spawn(ElectrumServer::main_loop(std::move(server), runtime_));
    // The server registers its block queue before it answers anyone: blocks mined from now
    // on reach it.
    if (!client()->call("server.ping").is_null()) throw std::runtime_error("the server does not answer");
}

// Members are destroyed after this body, so the runtime is shut down while the chain, wallet,
// clock and node that its tasks use still exist.
ServerHarness::~ServerHarness() { runtime_.shutdown(); }

testing::BuiltBlock ServerHarness::mine(std::vector<bitcoin::Transaction> txs) {
    testing::BuiltBlock built = builder_.mine(std::move(txs));
    // The chain state is given the header first and the full block second. Any refusal throws,
    // because the builder has already moved on and later blocks would build on one the chain does
    // not have.
    if (!chain_->accept_header(built.block.header)) throw std::runtime_error("header refused");
    if (auto connected = chain_->connect_block(built.block, built.proof, built.spent); !connected)
        throw std::runtime_error("block refused: " + connected.error().to_string());
    node_.add_block(built.block);
    if (filters_) {
        // A basic filter also covers the scripts of the outputs a block spends. The block's inputs
        // only name those outputs, so their scripts come from the builder's record.
        std::vector<bitcoin::Script> spent;
        for (const auto& [outpoint, utxo] : built.spent) spent.push_back(utxo.txout.script_pubkey);
        // The height is raised only after the filter is stored: || stops at a failed put_filter().
        if (!filters_->put_filter(compact_filters::build_basic_filter(built.block, spent), built.height) ||
            !filters_->set_height(built.height))
            throw std::runtime_error("filter not stored");
    }
    return built;
}

// The builder advances as in mine(), but the block is neither connected nor given to the node.
// This leaves the header tip ahead of the connected blocks, enough for tests that read only
// headers.
void ServerHarness::mine_header_only() {
    const bitcoin::Block block = builder_.assemble({});
    builder_.apply(block);
    if (!chain_->accept_header(block.header)) throw std::runtime_error("header refused");
}

void ServerHarness::hide_transaction(const bitcoin::uint256& txid) {
    // The wallet looks transactions up from the server's threads, so the shared set is changed
    // under its own mutex.
    std::lock_guard lock(hidden_->mutex);
    hidden_->txids.insert(txid);
}

// Spends the whole of one coin; whatever the outputs do not add up to is the fee.
bitcoin::Transaction pay(const testing::Coin& coin, std::vector<bitcoin::TxOut> outputs) {
    return testing::ChainBuilder::signed_spend({coin}, std::move(outputs));
}

// The seed selects the key, so the same seed names the same script wherever it is used.
bitcoin::Script wallet_script(std::uint32_t seed) { return testing::ChainBuilder::script_for(testing::KeyKind::P2WPKH, seed); }

// Describes an output of tx so that it can be spent. The seed must be the one given to
// wallet_script() for that output, or the signature will not match its script; an output index out
// of range throws.
testing::Coin wallet_coin(std::uint32_t seed, const bitcoin::Transaction& tx, std::uint32_t vout) {
    return testing::Coin{{tx.txid(), vout}, tx.outputs.at(vout), 0, false, testing::KeyKind::P2WPKH, seed};
}

// This is the form in which the tests pass a script to the blockchain.scripthash methods and find
// it in notifications.
std::string script_hash_hex(const bitcoin::Script& script) { return to_hex(common::get_spk_hash(script)); }

}  // namespace tarvenix::electrum::test
