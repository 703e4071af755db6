#include "rpc_support.hpp"

namespace tarvenix::json_rpc::test {

RpcFixture::RpcFixture(std::uint32_t height, AuthLimits limits, Auth extra) {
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
    for (std::uint32_t i = 0; i < height; ++i) extend();

    gate = AuthGate::create(limits);
    RpcConfig rpc_config;
    rpc_config.network = bitcoin::Network::Regtest;
    rpc_config.log_path = "/var/log/tarvenix.log";
    rpc_config.chain_store_dir = config.path;
    rpc_config.clock = clock;
    impl = std::make_shared<RpcImpl>(chain, blocks, std::move(rpc_config));
    auto auth = std::make_shared<Auth>();
    auth->push_back(RpcAuth::from_password(kUser, kPassword));
    auth->insert(auth->end(), extra.begin(), extra.end());
    auto bound = RpcServer::bind(runtime_.executor(), {boost::asio::ip::address_v4::loopback(), 0},
                                 ServerShared{impl, std::move(auth), gate});
    if (!bound) throw std::runtime_error(bound.error().message());
    server_ = std::move(*bound);
    runtime_.spawn([](RpcServer& server) -> rt::Task<void> { co_await server.serve(); }(*server_));
    client_ = std::make_unique<HttpClient>(port());
}

RpcFixture::~RpcFixture() {
    server_->close();
    runtime_.shutdown();
}

void RpcFixture::extend() {
    std::vector<bitcoin::Transaction> txs;
    auto coins = builder.take_coins(1);
    if (!coins.empty()) txs.push_back(builder.spend(coins, 2, 1000, testing::KeyKind::P2WPKH));
    testing::BuiltBlock b = builder.mine(std::move(txs));
    if (!chain->accept_header(b.block.header)) throw std::runtime_error("header refused");
    auto connected = chain->connect_block(b.block, b.proof, b.spent);
    if (!connected) throw std::runtime_error(connected.error().to_string());
    blocks->add(b.block);
    built.push_back(std::move(b));
}

nlohmann::json RpcFixture::call(const std::string& body, long expect_status) {
    const HttpReply reply = client_->post(body, auth());
    EXPECT_EQ(reply.status, expect_status) << body << " -> " << reply.body;
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", "application/json");
    auto doc = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << reply.body;
    return doc;
}

nlohmann::json RpcFixture::call(const std::string& method, const nlohmann::json& params, long expect_status) {
    const nlohmann::json request{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    return call(request.dump(), expect_status);
}

}  // namespace tarvenix::json_rpc::test
