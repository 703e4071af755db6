// The request body, the reply envelope and the parameter readers every method uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bitcoin/uint256.hpp"
#include "json_rpc/res.hpp"

namespace tarvenix::json_rpc {

struct RpcRequest {
    std::optional<std::string> jsonrpc;
    std::string method;
    nlohmann::json params;  // null: no parameters
    nlohmann::json id;

    // One JSON value and nothing but white space after it: an object (unknown members
    // ignored, a repeated member refused) or an array of exactly [jsonrpc, method, params, id].
    // Never a batch. nullopt when the body is not such a request.
    static std::optional<RpcRequest> parse(std::string_view body);
};

// The reply body: {"result":…,"id":…} or {"error":{…},"id":…}, in that member order.
std::string serialize_response(const Result<nlohmann::json, JsonRpcError>& outcome, const nlohmann::json& id);

// The body of a request that did not parse.
inline constexpr std::string_view kInvalidRequestBody =
    R"({"error":{"code":-32600,"message":"Invalid request","data":null},"id":null})";

// One parameter of a method, by position in an array or by name in an object.
struct ParamSpec {
    std::size_t position;
    std::string_view name;
};

// The parameter's value, or nullptr when absent or null. Params that are neither an array,
// an object nor null fail with InvalidParameterStructure.
Result<const nlohmann::json*, JsonRpcError> find_param(const nlohmann::json& params, ParamSpec spec);

// Conversions of a present value; the error text names the type found and the type expected.
Result<std::uint32_t, std::string> read_u32(const nlohmann::json& v);
Result<bitcoin::uint256, std::string> read_hash(const nlohmann::json& v);
Result<std::string, std::string> read_text(const nlohmann::json& v);
Result<bool, std::string> read_bool(const nlohmann::json& v);
// An integer from 0 to 255.
Result<std::uint8_t, std::string> read_u8(const nlohmann::json& v);
// One of `names`, written as the text or as an object whose single member is the name with a
// null value; the index of the name.
Result<std::size_t, std::string> read_unit_variant(const nlohmann::json& v, std::span<const std::string_view> names);

// InvalidParameterType with "name: " and the conversion's text.
JsonRpcError invalid_parameter_type(std::string_view name, const std::string& text);

// A required parameter (MissingParameter when absent) and an optional one.
template <class Reader>
auto get_at(const nlohmann::json& params, ParamSpec spec, Reader read)
    -> Result<typename decltype(read(params))::value_type, JsonRpcError> {
    TVX_TRY(value, find_param(params, spec));
    if (value == nullptr) return fail(JsonRpcError(JsonRpcError::Kind::MissingParameter, std::string(spec.name)));
    auto converted = read(*value);
    if (!converted) return fail(invalid_parameter_type(spec.name, converted.error()));
    return std::move(*converted);
}

template <class Reader>
auto get_optional(const nlohmann::json& params, ParamSpec spec, Reader read)
    -> Result<std::optional<typename decltype(read(params))::value_type>, JsonRpcError> {
    using T = typename decltype(read(params))::value_type;
    TVX_TRY(value, find_param(params, spec));
    if (value == nullptr) return std::optional<T>();
    auto converted = read(*value);
    if (!converted) return fail(invalid_parameter_type(spec.name, converted.error()));
    return std::optional<T>(std::move(*converted));
}

}  // namespace tarvenix::json_rpc
