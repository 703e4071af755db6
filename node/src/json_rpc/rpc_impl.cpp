/*
 * Dispatches a parsed JSON-RPC request to its handler coroutine and keeps a table of the calls in
 * progress. A request has its version checked, is entered in the table, and is then matched by
 * name against a fixed list; its entry lasts until the registration object in the coroutine is
 * destroyed. Wallet rescans are started here as detached coroutines, so the call that asks for one
 * is answered without waiting for the scan. Reads of the table take its mutex shared, and changes
 * take it exclusively.
 */
#include "json_rpc/rpc_impl.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <string_view>

#include "json_rpc/blockchain.hpp"
#include "json_rpc/control.hpp"
#include "json_rpc/network.hpp"
#include "json_rpc/raw_transaction.hpp"
#include "json_rpc/wallet.hpp"

namespace tarvenix::json_rpc {
namespace {

using Method = rt::Task<MethodResult> (*)(RpcImpl&, const nlohmann::json&);

struct MethodEntry {
    std::string_view name;
    Method run;
};

// Compared in this order, by exact name.
constexpr std::array<MethodEntry, 29> kMethods{{
    {"findtxout", find_tx_out},
    {"getbestblockhash", get_best_block_hash},
    {"getblock", get_block},
    {"getblockfrompeer", get_block_from_peer},
    {"getblockchaininfo", get_blockchain_info},
    {"getblockcount", get_block_count},
    {"getblockhash", get_block_hash},
    {"getdeploymentinfo", get_deployment_info},
    {"getdifficulty", get_difficulty},
    {"gettxout", get_tx_out},
    {"gettxoutproof", get_tx_out_proof},
    {"getroots", get_roots},
    {"getblockheader", get_block_header},
    {"loaddescriptor", load_descriptor},
    {"listdescriptors", list_descriptors},
    {"rescanblockchain", rescan_blockchain},
    {"addnode", add_node},
    {"disconnectnode", disconnect_node},
    {"getaddrmaninfo", get_addrman_info},
    {"getconnectioncount", get_connection_count},
    {"getnetworkinfo", get_network_info},
    {"getpeerinfo", get_peer_info},
    {"ping", ping},
    {"sendrawtransaction", send_raw_transaction},
    {"getrawtransaction", get_raw_transaction},
    {"stop", stop},
    {"uptime", uptime},
    {"getmemoryinfo", get_memory_info},
    {"getrpcinfo", get_rpc_info},
}};

}  // namespace

// A registration without a table has nothing to erase. Otherwise the table must still exist at
// this point, and the destroying thread must not already hold mutex_, or it would block on itself.
InflightTable::Registration::~Registration() {
    if (table_ == nullptr) return;
    std::unique_lock lock(table_->mutex_);
    table_->entries_.erase(key_);
}

// The counter is read and advanced under the lock, so two running calls of the same method get
// separate keys and ending one leaves the other listed.
InflightTable::Registration InflightTable::add(std::string method, rt::SteadyTime now) {
    std::unique_lock lock(mutex_);
    const std::uint64_t key = next_key_++;
    entries_.emplace(key, Entry{std::move(method), now});
    return Registration(*this, key);
}

// Copies the entries so that the caller can go through them without the lock while calls start and
// end.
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

void RpcImpl::spawn_rescan(const boost::asio::any_io_executor& executor, std::vector<Bytes> scripts,
                           std::optional<std::uint32_t> start, std::optional<std::uint32_t> stop) const {
    watch_only::RescanContext context{services_.filters, services_.chain,  services_.wallet,
                                      services_.blocks,  services_.kill,   config_.rescan_timings};
    // The lambda captures nothing on purpose: the closure is gone when spawn_rescan returns, while
    // the coroutine runs on. Its by-value parameters are kept in the coroutine frame and last as
    // long as the scan.
    auto run = [](watch_only::RescanContext context, std::vector<Bytes> scripts, std::optional<std::uint32_t> start,
                  std::optional<std::uint32_t> stop,
                  std::function<void(const watch_only::RescanOutcome&)> on_end) -> rt::Task<void> {
        const auto outcome = co_await watch_only::rescan_with_block_filters(std::move(context), std::move(scripts),
                                                                            start, stop);
        // Calling an empty std::function would throw, so a missing callback is skipped.
        if (on_end) on_end(outcome);
    };
    // Its own strand: the wallet's store writes must not hold up the connection that started it.
    boost::asio::co_spawn(boost::asio::make_strand(executor), run(std::move(context), std::move(scripts), start, stop, config_.on_rescan_end),
                          boost::asio::detached);
}

// Both parameters are taken by value to keep them in this frame: the handlers receive plain
// references to the RpcImpl and to the params, and may suspend while using them.
rt::Task<MethodResult> handle_json_rpc_request(std::shared_ptr<RpcImpl> impl, RpcRequest request) {
    // An absent version is accepted, while "1.1" is refused here, before the call gets a table
    // entry.
    if (request.jsonrpc && *request.jsonrpc != "1.0" && *request.jsonrpc != "2.0")
        co_return fail(JsonRpcError(JsonRpcError::Kind::InvalidJsonRpcVersion));
    // Must stay a named local: it then covers the whole run of the handler, suspensions included,
    // and takes the entry out on each way out of the coroutine.
    const auto registration = impl->inflight().add(request.method, impl->now());
    for (const auto& method : kMethods)
        if (method.name == request.method) co_return co_await method.run(*impl, request.params);
    co_return fail(JsonRpcError(JsonRpcError::Kind::MethodNotFound));
}

}  // namespace tarvenix::json_rpc
