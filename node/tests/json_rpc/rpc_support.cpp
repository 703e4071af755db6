/*
 * Builds a JSON-RPC server over a regtest chain in a temporary directory, and lets tests grow that
 * chain and call the server. The constructor opens the chain store, filter index and wallet, mines
 * the requested blocks, then joins these parts in an RpcImpl and serves it on loopback. Each new
 * block takes one path: mined by the builder, accepted as a header, connected with its proof, then
 * given to the block source and the filter index. Rescan outcomes arrive through a callback and
 * are collected under a mutex. Setup errors throw, while unexpected replies are recorded as test
 * failures.
 */
#include "rpc_support.hpp"

#include "compact_filters/bip158.hpp"
#include "watch_only/kv_database.hpp"

namespace tarvenix::json_rpc::test {

RpcFixture::RpcFixture(std::uint32_t height, AuthLimits limits, Auth extra, FixtureOptions options)
    : kill(std::move(options.kill)) {
    chain::FlatChainStoreConfig config(dir_.path() / "chaindata");
    config.block_index_size = 4096;
    config.headers_file_size = 1024;
    config.fork_file_size = 16;
    config.cache_size = 64;
    auto store = chain::FlatChainStore::open(config);
    if (!store) throw std::runtime_error(store.error().to_string());
    auto created = chain::ChainState::create(
        std::move(*store),
        chain::ChainState::Options{bitcoin::Network::Regtest, chain::AssumeValidArg::disabled(),
                                   [] { return std::int64_t{2'000'000'000}; }});
    if (!created) throw std::runtime_error(created.error());
    chain = *created;
    if (options.filters) {
        auto store = compact_filters::FlatFiltersStore::open(dir_.path() / "cfilters");
        if (!store) throw std::runtime_error(compact_filters::to_string(store.error()));
        filters = std::make_shared<compact_filters::NetworkFilters>(std::move(*store));
        // Genesis is never mined through extend_with(), so its filter is stored here; otherwise
        // the index would begin at height 1.
        file_filter(chain->chain_params().genesis, 0, {});
    }
    auto db = watch_only::KvDatabase::open(dir_.path() / "wallet", std::size_t{1} << 24);
    if (!db) throw std::runtime_error(db.error().to_string());
    auto opened = watch_only::AddressCache::open(std::move(*db), std::make_unique<chain::ConsensusMerkle>());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    wallet = std::move(*opened);
    // Must follow the setup of chain and filters, which extend() uses.
    for (std::uint32_t i = 0; i < height; ++i) extend();

    gate = AuthGate::create(limits);
    RpcConfig rpc_config;
    rpc_config.network = bitcoin::Network::Regtest;
    rpc_config.log_path = "/var/log/tarvenix.log";
    rpc_config.chain_store_dir = config.path;
    rpc_config.clock = clock;
    rpc_config.user_agent = "/tarvenix:test/";
    rpc_config.rescan_timings.clock = clock;
    // The callback captures this and may run on a runtime thread, hence the lock and the runtime
    // shutdown in the destructor.
    rpc_config.on_rescan_end = [this](const watch_only::RescanOutcome& outcome) {
        std::lock_guard lock(rescan_mutex_);
        rescans_.push_back(outcome);
        rescan_done_.notify_all();
    };
    // With a node, whole blocks come from its peers as they do outside tests.
    std::shared_ptr<BlockSource> source = blocks;
    if (options.node) source = std::make_shared<watch_only::NodeBlockSource>(*options.node);
    RpcServices services{chain, wallet, options.node.value_or(wire::NodeHandle(wire::NodeSender{})), std::move(source),
                         kill, filters};
    impl = std::make_shared<RpcImpl>(std::move(services), std::move(rpc_config));
    auto auth = std::make_shared<Auth>();
    auth->push_back(RpcAuth::from_password(kUser, kPassword));
    auth->insert(auth->end(), extra.begin(), extra.end());
    // Port 0 lets the system pick a free one, which port() reads back from the bound server.
    auto bound = RpcServer::bind(runtime_.executor(), {boost::asio::ip::address_v4::loopback(), 0},
                                 ServerShared{impl, std::move(auth), gate});
    if (!bound) throw std::runtime_error(bound.error().message());
    server_ = std::move(*bound);
    // The server is passed as a parameter, not captured: the coroutine frame keeps parameters,
    // while captures would die with the temporary lambda.
    runtime_.spawn([](RpcServer& server) -> rt::Task<void> { co_await server.serve(); }(*server_));
    client_ = std::make_unique<HttpClient>(port());
}

// The serving task uses *server_, and server_ is destroyed before runtime_, so the runtime has to
// be shut down before the members go.
RpcFixture::~RpcFixture() {
    server_->close();
    runtime_.shutdown();
}

void RpcFixture::extend() {
    std::vector<bitcoin::Transaction> txs;
    auto coins = builder.take_coins(1);
    if (!coins.empty()) txs.push_back(builder.spend(coins, 2, 1000, testing::KeyKind::P2WPKH));
    extend_with(std::move(txs));
}

// The returned reference points into `built`, so adding another block may invalidate it.
const testing::BuiltBlock& RpcFixture::extend_with(std::vector<bitcoin::Transaction> txs) {
    testing::BuiltBlock b = builder.mine(std::move(txs));
    if (!chain->accept_header(b.block.header)) throw std::runtime_error("header refused");
    auto connected = chain->connect_block(b.block, b.proof, b.spent);
    if (!connected) throw std::runtime_error(connected.error().to_string());
    blocks->add(b.block);
    if (filters) file_filter(b.block, b.height, b.spent);
    built.push_back(std::move(b));
    return built.back();
}

// Throws when no coin is ripe, whereas extend() then mines a block without a spend. Coinbase
// outputs need 100 blocks to mature, so the fixture needs enough height first.
const testing::BuiltBlock& RpcFixture::pay(const bitcoin::Script& script, bitcoin::Amount value) {
    auto coins = builder.take_coins(1);
    if (coins.empty()) throw std::runtime_error("no ripe coin");
    return extend_with({testing::ChainBuilder::signed_spend(coins, {bitcoin::TxOut{value, script}})});
}

void RpcFixture::file_filter(const bitcoin::Block& block, std::uint32_t height, const common::SpentUtxos& spent) {
    std::vector<bitcoin::Script> spent_scripts;
    // A basic filter also covers the scripts of spent outputs, which the block itself does not
    // contain.
    for (const auto& [outpoint, utxo] : spent) spent_scripts.push_back(utxo.txout.script_pubkey);
    const Bytes filter = compact_filters::build_basic_filter(block, spent_scripts);
    // The height moves only if the filter was stored, as || stops at the first failure.
    if (!filters->put_filter(filter, height) || !filters->set_height(height))
        throw std::runtime_error("filter not stored");
}

// `count` is the total since the fixture was built, so a second rescan is awaited with 2. After 20
// seconds the test is marked failed and the shorter list is returned.
std::vector<watch_only::RescanOutcome> RpcFixture::rescans(std::size_t count) {
    std::unique_lock lock(rescan_mutex_);
    if (!rescan_done_.wait_for(lock, std::chrono::seconds(20), [&] { return rescans_.size() >= count; }))
        ADD_FAILURE() << "only " << rescans_.size() << " of " << count << " rescans ended";
    return rescans_;
}

nlohmann::json RpcFixture::call(const std::string& body, long expect_status) {
    const HttpReply reply = client_->post(body, auth());
    EXPECT_EQ(reply.status, expect_status) << body << " -> " << reply.body;
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", "application/json");
    // With exceptions off, malformed JSON gives a discarded value, so the body can be shown in the
    // failure.
    auto doc = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << reply.body;
    return doc;
}

// A nullptr for params is sent as "params": null, not left out.
nlohmann::json RpcFixture::call(const std::string& method, const nlohmann::json& params, long expect_status) {
    const nlohmann::json request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    return call(request.dump(), expect_status);
}

}  // namespace tarvenix::json_rpc::test
