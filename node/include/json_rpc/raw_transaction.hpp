// The raw-transaction methods: broadcasting through the node, and the wallet's transactions.
#pragma once

#include <nlohmann/json.hpp>

#include "json_rpc/rpc_impl.hpp"

namespace tarvenix::json_rpc {

rt::Task<MethodResult> send_raw_transaction(RpcImpl& impl, const nlohmann::json& params);
rt::Task<MethodResult> get_raw_transaction(RpcImpl& impl, const nlohmann::json& params);

}  // namespace tarvenix::json_rpc
