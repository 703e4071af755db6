#include "json_rpc/blockchain.hpp"

#include <gtest/gtest.h>

#include "bitcoin/merkle_block.hpp"
#include "json_rpc/rescan.hpp"
#include "rpc_support.hpp"

namespace tarvenix::json_rpc {
namespace {

using nlohmann::json;
using test::RpcFixture;

std::string error_message(const json& reply) { return reply.at("error").at("message").get<std::string>(); }

TEST(BlockchainMethodsTest, TipQueries) {
    RpcFixture f(5);
    const auto tip = f.built.back().block.hash();
    EXPECT_EQ(f.call("getblockcount", nullptr).at("result"), 5);
    EXPECT_EQ(f.call("getbestblockhash", nullptr).at("result"), tip.to_hex());
    EXPECT_EQ(f.call("getblockhash", json::array({3})).at("result"), f.built[2].block.hash().to_hex());
    EXPECT_EQ(f.call("getblockhash", json::array({0})).at("result"),
              f.chain->chain_params().genesis.hash().to_hex());
    EXPECT_EQ(error_message(f.call("getblockhash", json::array({6}), 404)), "Block not found");
    EXPECT_DOUBLE_EQ(f.call("getdifficulty", nullptr).at("result").get<double>(), 4.656542373906925e-10);
}

TEST(BlockchainMethodsTest, GenesisAndUnknownBlocksNeedNoPeer) {
    RpcFixture f(1);
    const auto& genesis = f.chain->chain_params().genesis;
    const auto record = f.call("getblock", json::array({genesis.hash().to_hex()})).at("result");
    EXPECT_EQ(record.at("height"), 0);
    EXPECT_EQ(record.at("confirmations"), 2);
    EXPECT_TRUE(record.at("previousblockhash").is_null());
    EXPECT_EQ(record.at("nextblockhash"), f.built[0].block.hash().to_hex());
    EXPECT_EQ(record.at("tx"), json::array({genesis.txdata[0].txid().to_hex()}));
    EXPECT_EQ(record.at("size"), genesis.serialize().size());
    EXPECT_EQ(record.at("strippedsize"), genesis.serialize(false).size());
    EXPECT_EQ(record.at("coinbase_tx").at("coinbase"), to_hex(genesis.txdata[0].inputs[0].script_sig.bytes()));
    EXPECT_EQ(record.at("versionHex"), "00000001");
    EXPECT_EQ(record.at("bits"), "207fffff");

    const std::string unknown(64, 'a');
    EXPECT_EQ(error_message(f.call("getblock", json::array({unknown}), 404)), "Block not found");
    EXPECT_EQ(error_message(f.call("getblockheader", json::array({unknown}), 404)), "Block not found");
    EXPECT_EQ(f.blocks->calls(), 0u);

    EXPECT_EQ(error_message(f.call("getblock", json::array({genesis.hash().to_hex(), 2}), 400)),
              "Invalid verbosity level");
}

TEST(BlockchainMethodsTest, BlocksAndHeadersFromPeers) {
    RpcFixture f(3);
    const auto& block = f.built[1].block;
    const std::string hash = block.hash().to_hex();
    EXPECT_EQ(f.call("getblock", json::array({hash, 0})).at("result"), to_hex(block.serialize()));
    EXPECT_EQ(f.blocks->calls(), 1u);

    const auto header_hex = f.call("getblockheader", json::array({hash, false})).at("result").get<std::string>();
    EXPECT_EQ(header_hex, to_hex(block.header.serialize()));
    EXPECT_EQ(header_hex.size(), 160u);
    EXPECT_EQ(f.blocks->calls(), 1u);

    const auto header = f.call("getblockheader", json::object({{"block_hash", hash}})).at("result");
    EXPECT_EQ(f.blocks->calls(), 2u);
    EXPECT_EQ(header.at("height"), 2);
    EXPECT_EQ(header.at("confirmations"), 2);
    EXPECT_EQ(header.at("nTx"), block.txdata.size());
    EXPECT_EQ(header.at("previousblockhash"), f.built[0].block.hash().to_hex());
    EXPECT_EQ(header.at("nextblockhash"), f.built[2].block.hash().to_hex());
    EXPECT_EQ(header.at("merkleroot"), block.header.merkle_root.to_hex());
    EXPECT_EQ(header.at("chainwork").get<std::string>().size(), 64u);
    EXPECT_FALSE(header.contains("tx"));

    EXPECT_TRUE(f.call("getblockfrompeer", json::array({hash})).at("result").is_null());
}

TEST(BlockchainMethodsTest, StaleBlockHasNoConfirmationsAndNoNext) {
    RpcFixture f(3);
    // A sibling of the tip: the same work, seen second, so not on the best chain.
    testing::ChainBuilder from_two;
    for (std::uint32_t h = 1; h <= 2; ++h) from_two.apply(f.built[h - 1].block);
    from_two.set_spacing(601);
    const auto stale = from_two.mine();
    ASSERT_TRUE(f.chain->accept_header(stale.block.header));
    f.blocks->add(stale.block);
    const auto record = f.call("getblock", json::array({stale.block.hash().to_hex()})).at("result");
    EXPECT_EQ(record.at("height"), 3);
    EXPECT_EQ(record.at("confirmations"), -1);
    EXPECT_TRUE(record.at("nextblockhash").is_null());
}

TEST(BlockchainMethodsTest, TxOutProof) {
    RpcFixture f(101);
    f.extend();  // the first block with a spend besides its coinbase
    const auto& block = f.built.back().block;
    ASSERT_GE(block.txdata.size(), 2u);
    const std::string hash = block.hash().to_hex();
    const std::string txid = block.txdata[1].txid().to_hex();

    const auto proof = f.call("gettxoutproof", json::array({json::array({txid}), hash})).at("result");
    const auto decoded = bitcoin::decode_merkle_block(*from_hex(proof.get<std::string>()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, block.header);
    const auto matches = decoded->extract_matches();
    ASSERT_TRUE(matches);
    ASSERT_EQ(matches->size(), 1u);
    EXPECT_EQ((*matches)[0].txid, block.txdata[1].txid());
    EXPECT_EQ(proof, to_hex(bitcoin::MerkleBlock::from_block(block, {block.txdata[1].txid()}).serialize()));

    EXPECT_EQ(error_message(f.call("gettxoutproof", json::array({json::array(), hash}), 400)),
              "Parameter 'txids' cannot be empty");
    const auto twice = f.call("gettxoutproof", json::array({json::array({txid, txid}), hash}), 400);
    EXPECT_EQ(error_message(twice), "Invalid parameter, duplicated txid");
    EXPECT_EQ(twice.at("error").at("data"), txid);
    EXPECT_EQ(error_message(f.call("gettxoutproof", json::array({json::array({std::string(64, 'b')}), hash}), 404)),
              "Transaction not found");
    const auto not_array = f.call("gettxoutproof", json::array({txid, hash}), 400);
    EXPECT_EQ(not_array.at("error").at("data").get<std::string>().rfind("txids: ", 0), 0u);
}

TEST(BlockchainMethodsTest, RootsAndDeployments) {
    RpcFixture fresh;
    EXPECT_EQ(fresh.call("getroots", nullptr).at("result"), json::array());

    RpcFixture f(3);
    const auto roots = f.call("getroots", nullptr).at("result");
    const auto acc = f.chain->acc();
    ASSERT_EQ(roots.size(), acc.roots.size());
    ASSERT_FALSE(roots.empty());
    for (std::size_t i = 0; i < roots.size(); ++i)
        EXPECT_EQ(roots[i], acc.roots[i].is_present() ? to_hex(acc.roots[i].bytes()) : "empty");

    const auto info = f.call("getdeploymentinfo", nullptr).at("result");
    EXPECT_EQ(info.at("height"), 3);
    EXPECT_EQ(info.at("hash"), f.built.back().block.hash().to_hex());
    const auto& segwit = info.at("deployments").at("segwit");
    EXPECT_EQ(segwit.at("type"), "buried");
    EXPECT_TRUE(segwit.at("bip9").is_null());
    EXPECT_EQ(info.at("deployments").size(), 5u);
    EXPECT_EQ(error_message(f.call("getdeploymentinfo", json::array({std::string(64, 'c')}), 404)),
              "Block not found");
}

TEST(BlockchainMethodsTest, ChainInfo) {
    RpcFixture f(3);
    const auto info = f.call("getblockchaininfo", nullptr).at("result");
    EXPECT_EQ(info.at("chain"), "regtest");
    EXPECT_EQ(info.at("blocks"), 3);
    EXPECT_EQ(info.at("headers"), 3);
    EXPECT_EQ(info.at("bestblockhash"), f.built.back().block.hash().to_hex());
    EXPECT_EQ(info.at("time"), f.built.back().block.header.time);
    EXPECT_EQ(info.at("pruneheight"), 4);
    EXPECT_EQ(info.at("pruned"), true);
    EXPECT_TRUE(info.at("initialblockdownload").get<bool>());
    EXPECT_TRUE(info.at("signet_challenge").is_null());
    EXPECT_EQ(info.at("warnings"), json::array());
    const double progress = info.at("verificationprogress").get<double>();
    EXPECT_GT(progress, 0.0);
    EXPECT_LT(progress, 1.0);
    EXPECT_GE(info.at("size_on_disk").get<std::uint64_t>(), 4u * 128);

    // A clock past what 32-bit seconds hold.
    f.clock->advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(error_message(f.call("getblockchaininfo", nullptr, 500)),
              "System clock is outside the representable range");
}

TEST(TimestampSearchTest, Rows) {
    RpcFixture f(20);
    const auto time_at = [&](std::uint32_t h) { return *get_block_time(*f.impl, h); };
    const std::uint32_t genesis = f.chain->chain_params().genesis.header.time;
    using C = RescanConfidence;
    const auto search = [&](std::uint32_t t, C c) { return get_block_height_by_timestamp(*f.impl, t, c); };
    EXPECT_EQ(*search(0, C::Exact), 0u);
    EXPECT_EQ(*search(genesis, C::Medium), 0u);
    for (const std::uint32_t outside : {time_at(20) + 1, genesis - 1})
        EXPECT_EQ(search(outside, C::Exact).error().kind(), JsonRpcError::Kind::InvalidTimestamp);
    ASSERT_EQ(time_at(15) - time_at(12), 1800u);
    struct Row {
        std::uint32_t time;
        C confidence;
        std::uint32_t height;
    };
    const Row rows[] = {
        {time_at(10), C::Exact, 10},            // the first midpoint, at once
        {time_at(13), C::Exact, 13},
        {time_at(12) + 1, C::Exact, 12},        // between blocks: the lower bound
        {time_at(15), C::Medium, 12},           // 1800 s back
        {time_at(12) + 2760, C::High, 12},
        {time_at(12) + 1380, C::Low, 12},
    };
    for (const auto& r : rows) {
        const auto found = search(r.time, r.confidence);
        ASSERT_TRUE(found) << r.time;
        EXPECT_EQ(*found, r.height) << r.time;
    }
    EXPECT_EQ(get_block_time(*f.impl, 21).error().kind(), JsonRpcError::Kind::BlockNotFound);
}

}  // namespace
}  // namespace tarvenix::json_rpc
