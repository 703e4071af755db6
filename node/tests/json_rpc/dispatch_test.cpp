#include "json_rpc/rpc_impl.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "rpc_support.hpp"

namespace tarvenix::json_rpc {
namespace {

using nlohmann::json;
using test::RpcFixture;
using Kind = JsonRpcError::Kind;

TEST(JsonRpcErrorTest, EveryKindHasItsCodeMessageAndStatus) {
    struct Row {
        Kind kind;
        int code;
        const char* message;
        int http;
    };
    const Row rows[] = {
        {Kind::NoAddressesToRescan, -32096, "No addresses to rescan", 400},
        {Kind::InvalidRescanValues, -32602, "Invalid rescan values", 400},
        {Kind::MissingParameter, -32602, "Missing parameter", 400},
        {Kind::InvalidParameterType, -32602, "Invalid parameter type", 400},
        {Kind::InvalidParameterStructure, -32602,
         "A parameter is malformated, the parameter MUST be an array or an object", 400},
        {Kind::InvalidJsonRpcVersion, -32600, "The request contains a invalid jsonrpc version", 400},
        {Kind::InvalidVerbosityLevel, -32602, "Invalid verbosity level", 400},
        {Kind::TxNotFound, -32099, "Transaction not found", 404},
        {Kind::EmptyTxidList, -32602, "Parameter 'txids' cannot be empty", 400},
        {Kind::DuplicateTxid, -32602, "Invalid parameter, duplicated txid", 400},
        {Kind::InvalidScript, -32602, "Invalid script", 400},
        {Kind::InvalidDescriptor, -32602, "Invalid descriptor", 400},
        {Kind::BlockNotFound, -32098, "Block not found", 404},
        {Kind::Chain, -32090, "Chain error", 503},
        {Kind::InvalidRequest, -32600, "Invalid request", 400},
        {Kind::MethodNotFound, -32601, "Method not found", 404},
        {Kind::Decode, -32700, "Parse error", 400},
        {Kind::Node, -32091, "Node error", 503},
        {Kind::NoBlockFilters, -32092, "Block filters not available", 503},
        {Kind::InvalidHex, -32602, "Invalid hex encoding", 400},
        {Kind::InInitialBlockDownload, -32093, "Node is in initial block download", 503},
        {Kind::InvalidMemInfoMode, -32602, "Invalid meminfo mode", 400},
        {Kind::Wallet, -32095, "Wallet error", 400},
        {Kind::Filters, -32000, "Filters error", 503},
        {Kind::ChainWorkOverflow, -32603, "Chain work overflow", 500},
        {Kind::ClockOutOfRange, -32603, "System clock is outside the representable range", 500},
        {Kind::InvalidDisconnectNodeCommand, -32602, "Invalid disconnectnode command", 400},
        {Kind::PeerNotFound, -32097, "Peer not found", 404},
        {Kind::InvalidTimestamp, -32602, "Invalid timestamp", 400},
        {Kind::Mempool, -32094, "Mempool error", 400},
        {Kind::NumericConversionOverflow, -32603, "Numeric conversion overflow", 500},
        {Kind::InvalidNetworkAddress, -32602, "Invalid network address provided", 400},
        {Kind::InvalidCoinbase, -32603, "Invalid coinbase", 400},
    };
    ASSERT_EQ(std::size(rows), JsonRpcError::kKindCount);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        ASSERT_EQ(static_cast<std::size_t>(row.kind), i);
        const JsonRpcError e(row.kind);
        EXPECT_EQ(e.code(), row.code) << row.message;
        EXPECT_EQ(e.message(), row.message);
        EXPECT_EQ(e.http_code(), row.http) << row.message;
    }
    EXPECT_EQ(JsonRpcError::numeric_overflow().rpc_error(),
              R"({"code":-32603,"message":"Numeric conversion overflow","data":"out of range integral type conversion attempted"})");

    // Errors of other components keep their display text as data.
    const domain::WatchOnlyError wallet(domain::WatchOnlyError::Kind::DuplicateDescriptor, "x");
    EXPECT_EQ(JsonRpcError::wallet(wallet).kind(), Kind::Wallet);
    EXPECT_EQ(JsonRpcError::wallet(wallet).data(), wallet.to_string());
    const domain::MempoolError mempool(domain::MempoolError::Kind::DuplicatedInputs);
    EXPECT_EQ(JsonRpcError::mempool(mempool).rpc_error(),
              R"({"code":-32094,"message":"Mempool error","data":"The transaction has duplicate inputs"})");
    EXPECT_EQ(JsonRpcError::node(wire::RecvError{}).rpc_error(),
              R"({"code":-32091,"message":"Node error","data":"channel closed"})");
}

TEST(JsonRpcErrorTest, EnvelopeOrder) {
    const json id{{"b", 1}, {"a", 2}};
    EXPECT_EQ(serialize_response(json{{"z", 1}, {"a", 2}}, id), R"({"result":{"a":2,"z":1},"id":{"a":2,"b":1}})");
    EXPECT_EQ(serialize_response(fail(JsonRpcError(Kind::MissingParameter, "x")), nullptr),
              R"({"error":{"code":-32602,"message":"Missing parameter","data":"x"},"id":null})");
}

TEST(ParamReaderTest, PositionsNamesAndConversions) {
    const json by_position = json::array({7, nullptr});
    const json by_name = json{{"height", 7}, {"other", true}};
    EXPECT_EQ(*get_at(by_position, {0, "height"}, read_u32), 7u);
    EXPECT_EQ(*get_at(by_name, {0, "height"}, read_u32), 7u);
    EXPECT_EQ(*get_optional(by_position, {1, "flag"}, read_bool), std::nullopt);
    EXPECT_EQ(*get_optional(by_position, {5, "flag"}, read_bool), std::nullopt);
    EXPECT_EQ(*get_optional(json(), {0, "flag"}, read_bool), std::nullopt);

    struct Case {
        json value;
        bool ok;
    };
    const Case u32_cases[] = {{0, true},     {4294967295ULL, true}, {4294967296ULL, false}, {-1, false},
                              {1.0, false},  {"10", false},         {true, false},          {json::array(), false}};
    for (const auto& c : u32_cases) {
        const auto r = get_at(json::array({c.value}), {0, "n"}, read_u32);
        EXPECT_EQ(r.has_value(), c.ok) << c.value.dump();
        if (!r) {
            EXPECT_EQ(r.error().kind(), Kind::InvalidParameterType);
            EXPECT_EQ(r.error().data().get<std::string>().substr(0, 3), "n: ") << c.value.dump();
        }
    }
    EXPECT_FALSE(get_at(json::array({std::string(63, 'a')}), {0, "h"}, read_hash));
    EXPECT_FALSE(get_at(json::array({std::string(64, 'g')}), {0, "h"}, read_hash));
    EXPECT_TRUE(get_at(json::array({std::string(64, 'A')}), {0, "h"}, read_hash));

    const auto structure = get_at(json(5), {0, "n"}, read_u32);
    ASSERT_FALSE(structure);
    EXPECT_EQ(structure.error().kind(), Kind::InvalidParameterStructure);
    EXPECT_EQ(structure.error().data(), "5");
}

TEST(DispatchTest, EnvelopesAndErrorsOverHttp) {
    RpcFixture f(3);
    struct Case {
        const char* body;
        long status;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"3.0","method":"getblockcount","id":1})", 400,
         R"({"error":{"code":-32600,"message":"The request contains a invalid jsonrpc version","data":null},"id":1})"},
        {R"({"method":"getblockcount","id":1})", 200, R"({"result":3,"id":1})"},
        {R"({"jsonrpc":"1.0","method":"getblockcount","id":null})", 200, R"({"result":3,"id":null})"},
        {R"({"jsonrpc":null,"method":"getblockcount","id":{"z":[1],"a":"x"}})", 200,
         R"({"result":3,"id":{"a":"x","z":[1]}})"},
        {R"(["2.0","getblockcount",null,7])", 200, R"({"result":3,"id":7})"},
        {R"({"method":"getblockhash","params":5,"id":0})", 400,
         R"({"error":{"code":-32602,"message":"A parameter is malformated, the parameter MUST be an array or an object","data":"5"},"id":0})"},
        {R"({"method":"getblockhash","params":{"block_height":null},"id":0})", 400,
         R"({"error":{"code":-32602,"message":"Missing parameter","data":"block_height"},"id":0})"},
        {R"({"method":"GETBLOCKCOUNT","id":0})", 404,
         R"({"error":{"code":-32601,"message":"Method not found","data":null},"id":0})"},
        {R"({"method":"getblockcount","params":[],"id":"a","extra":1})", 200, R"({"result":3,"id":"a"})"},
        {R"({"method":"getmemoryinfo","params":["mallocinfo"],"id":1})", 200, R"({"result":"","id":1})"},
        {R"({"method":"getmemoryinfo","params":{"mode":"other"},"id":1})", 400,
         R"({"error":{"code":-32602,"message":"Invalid meminfo mode","data":null},"id":1})"},
    };
    for (const auto& c : cases) {
        const auto reply = f.client().post(c.body, f.auth());
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }

    const auto wrong_type = f.call(R"({"method":"getblockhash","params":["10"],"id":0})", 400);
    EXPECT_EQ(wrong_type.at("error").at("message"), "Invalid parameter type");
    EXPECT_EQ(wrong_type.at("error").at("data").get<std::string>().rfind("block_height: ", 0), 0u);
    EXPECT_EQ(f.call("getmemoryinfo", nullptr).at("result").at("locked").at("chunks_free"), 0);
}

TEST(DispatchTest, RpcInfoListsConcurrentCallsOfOneClientId) {
    RpcFixture f(2);
    const auto held = f.built.back().block.hash();
    f.blocks->hold(held);
    auto waiting = std::async(std::launch::async, [&] {
        test::HttpClient other(f.port());
        return other.post(json{{"method", "getblock"}, {"params", {held.to_hex()}}, {"id", 1}}.dump(), f.auth());
    });
    for (int i = 0; i < 2000 && f.impl->inflight().size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.clock->advance(std::chrono::seconds(3));
    const auto info = f.call(R"({"method":"getrpcinfo","id":1})");
    const auto& active = info.at("result").at("active_commands");
    std::multiset<std::string> methods;
    for (const auto& entry : active) methods.insert(entry.at("method").get<std::string>());
    EXPECT_EQ(methods, (std::multiset<std::string>{"getblock", "getrpcinfo"}));
    for (const auto& entry : active) {
        if (entry.at("method") == "getblock") {
            EXPECT_GE(entry.at("duration").get<std::int64_t>(), 3'000'000);
        }
    }
    EXPECT_EQ(info.at("result").at("logpath"), "/var/log/tarvenix.log");

    f.blocks->release();
    EXPECT_EQ(waiting.get().status, 200);
    EXPECT_EQ(f.impl->inflight().size(), 0u);
    EXPECT_EQ(f.call("uptime", nullptr).at("result"), 3);
}

}  // namespace
}  // namespace tarvenix::json_rpc
