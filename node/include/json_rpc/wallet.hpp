// The wallet methods: descriptors and the rescans that find their past transactions.
#pragma once

#include <nlohmann/json.hpp>

#include "json_rpc/rpc_impl.hpp"

namespace tarvenix::json_rpc {

rt::Task<MethodResult> load_descriptor(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> list_descriptors(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> rescan_blockchain(RpcImpl& impl, const nlohmann::json& params);

}  // namespace tarvenix::json_rpc
