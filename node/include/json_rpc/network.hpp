// The network methods: peers, the address book and the connection count, all through the
// node handle.
#pragma once

#include <nlohmann/json.hpp>

#include "json_rpc/rpc_impl.hpp"

namespace tarvenix::json_rpc {

rt::Task<MethodResult> add_node(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> disconnect_node(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_addrman_info(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_connection_count(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_network_info(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_peer_info(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> ping(RpcImpl& impl, const nlohmann::json& params);

}  // namespace tarvenix::json_rpc
