// The control methods: the stop signal and what the server state itself knows.
#pragma once

#include <nlohmann/json.hpp>

#include "json_rpc/rpc_impl.hpp"

namespace tarvenix::json_rpc {

rt::Task<MethodResult> stop(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> uptime(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_memory_info(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_rpc_info(RpcImpl& impl, const nlohmann::json& params);

}  // namespace tarvenix::json_rpc
