/*
 * Answers control calls about the running process: stopping it, its uptime, memory figures and the
 * calls in progress. Each handler is a coroutine that takes what it needs from the shared RpcImpl
 * or from its params and returns a JSON value or an error. None of them waits on the node.
 */
#include "json_rpc/control.hpp"

namespace tarvenix::json_rpc {

using nlohmann::json;

// The node task sees the signal and shuts down; this server keeps answering.
rt::Task<MethodResult> stop(RpcImpl& impl, const json&) {
    impl.kill().set();
    co_return json("Tarvenix stopping");
}

rt::Task<MethodResult> uptime(RpcImpl& impl, const json&) {
    // The cast drops the fraction, so 59.9 seconds reads as 59.
    co_return json(std::chrono::duration_cast<std::chrono::seconds>(impl.now() - impl.started()).count());
}

rt::Task<MethodResult> get_memory_info(RpcImpl&, const json& params) {
    auto mode = get_optional(params, {0, "mode"}, read_text);
    if (!mode) co_return fail(std::move(mode.error()));
    // A call without a mode takes the stats path.
    const std::string m = mode->value_or("stats");
    if (m == "mallocinfo") co_return json("");
    if (m != "stats") co_return fail(JsonRpcError(JsonRpcError::Kind::InvalidMemInfoMode));
    json locked;
    for (const char* name : {"used", "free", "total", "locked", "chunks_used", "chunks_free"}) locked[name] = 0;
    co_return json{{"locked", std::move(locked)}};
}

rt::Task<MethodResult> get_rpc_info(RpcImpl& impl, const json&) {
    // One clock reading for the whole list lets the durations be compared.
    const auto now = impl.now();
    json active = json::array();
    for (const auto& entry : impl.inflight().snapshot()) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - entry.started).count();
        active.push_back(json{{"method", entry.method}, {"duration", micros}});
    }
    co_return json{{"active_commands", std::move(active)}, {"logpath", impl.config().log_path}};
}

}  // namespace tarvenix::json_rpc
