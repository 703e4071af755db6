// The blockchain methods: answers from the chain state, the wallet and, for whole blocks, from
// peers.
#pragma once

#include <nlohmann/json.hpp>

#include "json_rpc/rpc_impl.hpp"

namespace tarvenix::json_rpc {

rt::Task<MethodResult> find_tx_out(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_best_block_hash(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_block(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_blockchain_info(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_block_from_peer(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_block_count(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_block_hash(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_deployment_info(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_difficulty(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_tx_out(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_tx_out_proof(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_roots(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_block_header(RpcImpl& impl, const nlohmann::json& params);

// The best-chain hash and header at a height; BlockNotFound when there is none.
Result<bitcoin::uint256, JsonRpcError> get_block_hash_inner(const RpcImpl& impl, std::uint32_t height);
Result<bitcoin::BlockHeader, JsonRpcError> get_block_header_inner(const RpcImpl& impl, const bitcoin::uint256& hash);

// The chain state's warning texts.
nlohmann::json chain_warnings(const RpcImpl& impl);

// The verbose block record ("getblock" verbosity 1).
Result<nlohmann::json, JsonRpcError> block_record(const RpcImpl& impl, const bitcoin::Block& block);

}  // namespace tarvenix::json_rpc
