#include "json_rpc/rpc_impl.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include "json_rpc/blockchain.hpp"
#include "json_rpc/control.hpp"

namespace tarvenix::json_rpc {
namespace {

using Method = rt::Task<MethodResult> (*)(RpcImpl&, const nlohmann::json&);

struct MethodEntry {
    std::string_view name;
    Method run;
};

// Compared in this order, by exact name.
constexpr std::array<MethodEntry, 14> kMethods{{
    {"getbestblockhash", get_best_block_hash},
    {"getblock", get_block},
    {"getblockfrompeer", get_block_from_peer},
    {"getblockchaininfo", get_blockchain_info},
    {"getblockcount", get_block_count},
    {"getblockhash", get_block_hash},
    {"getdeploymentinfo", get_deployment_info},
    {"getdifficulty", get_difficulty},
    {"gettxoutproof", get_tx_out_proof},
    {"getroots", get_roots},
    {"getblockheader", get_block_header},
    {"uptime", uptime},
    {"getmemoryinfo", get_memory_info},
    {"getrpcinfo", get_rpc_info},
}};

}  // namespace

InflightTable::Registration::~Registration() {
    if (table_ == nullptr) return;
    std::unique_lock lock(table_->mutex_);
    table_->entries_.erase(key_);
}

InflightTable::Registration InflightTable::add(std::string method, rt::SteadyTime now) {
    std::unique_lock lock(mutex_);
    const std::uint64_t key = next_key_++;
    entries_.emplace(key, Entry{std::move(method), now});
    return Registration(*this, key);
}

std::vector<InflightTable::Entry> InflightTable::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(entry);
    return out;
}

std::size_t InflightTable::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

rt::Task<MethodResult> handle_json_rpc_request(std::shared_ptr<RpcImpl> impl, RpcRequest request) {
    if (request.jsonrpc && *request.jsonrpc != "1.0" && *request.jsonrpc != "2.0")
        co_return fail(JsonRpcError(JsonRpcError::Kind::InvalidJsonRpcVersion));
    const auto registration = impl->inflight().add(request.method, impl->now());
    for (const auto& method : kMethods)
        if (method.name == request.method) co_return co_await method.run(*impl, request.params);
    co_return fail(JsonRpcError(JsonRpcError::Kind::MethodNotFound));
}

}  // namespace tarvenix::json_rpc
