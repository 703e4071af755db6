/*
 * Gives each JsonRpcError kind its code, message and HTTP status, and writes an error as JSON
 * text. The three accessors read one constant table through info, so a kind's values are kept in a
 * single row. rpc_error takes code and message from them and adds the error's own data.
 */
#include "json_rpc/res.hpp"

#include <array>

namespace tarvenix::json_rpc {
namespace {

struct KindInfo {
    std::int16_t code;
    std::string_view message;
    int http;
};

// Rows are found by the enum's numeric value, so they must stand in the enum's order, and a new
// kind needs its row at the same place. A missing row would still compile and leave zeros and an
// empty message at the end. Codes repeat, -32602 for example, so the code alone does not identify
// a kind.
constexpr std::array<KindInfo, JsonRpcError::kKindCount> kKinds{{
    {-32096, "No addresses to rescan", 400},
    {-32602, "Invalid rescan values", 400},
    {-32602, "Missing parameter", 400},
    {-32602, "Invalid parameter type", 400},
    {-32602, "A parameter is malformated, the parameter MUST be an array or an object", 400},
    {-32600, "The request contains a invalid jsonrpc version", 400},
    {-32602, "Invalid verbosity level", 400},
    {-32099, "Transaction not found", 404},
    {-32602, "Parameter 'txids' cannot be empty", 400},
    {-32602, "Invalid parameter, duplicated txid", 400},
    {-32602, "Invalid script", 400},
    {-32602, "Invalid descriptor", 400},
    {-32098, "Block not found", 404},
    {-32090, "Chain error", 503},
    {-32600, "Invalid request", 400},
    {-32601, "Method not found", 404},
    {-32700, "Parse error", 400},
    {-32091, "Node error", 503},
    {-32092, "Block filters not available", 503},
    {-32602, "Invalid hex encoding", 400},
    {-32093, "Node is in initial block download", 503},
    {-32602, "Invalid meminfo mode", 400},
    {-32095, "Wallet error", 400},
    {-32000, "Filters error", 503},
    {-32603, "Chain work overflow", 500},
    {-32603, "System clock is outside the representable range", 500},
    {-32602, "Invalid disconnectnode command", 400},
    {-32097, "Peer not found", 404},
    {-32602, "Invalid timestamp", 400},
    {-32094, "Mempool error", 400},
    {-32603, "Numeric conversion overflow", 500},
    {-32602, "Invalid network address provided", 400},
    {-32603, "Invalid coinbase", 400},
}};

const KindInfo& info(JsonRpcError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::int16_t JsonRpcError::code() const { return info(kind_).code; }
std::string_view JsonRpcError::message() const { return info(kind_).message; }
int JsonRpcError::http_code() const { return info(kind_).http; }

std::string JsonRpcError::rpc_error() const {
    std::string out = "{\"code\":";
    out += std::to_string(code());
    out += ",\"message\":";
    // Going through json adds the quotes and any escapes; the -32091 row yields "message":"Node
    // error".
    out += nlohmann::json(std::string(message())).dump();
    out += ",\"data\":";
    out += data_.dump();
    out += '}';
    return out;
}

}  // namespace tarvenix::json_rpc
