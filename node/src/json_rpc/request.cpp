/*
 * Turns a request body into an RpcRequest, finds parameters in it and writes the response text.
 * Parsing gives no partial result: bad syntax, a repeated root key or a wrong shape all end in
 * nullopt. A parameter is found by position or by name, and the read functions convert it or
 * return a text saying what was expected. serialize_response ends the exchange with a result or an
 * error, plus the id.
 */
#include "json_rpc/request.hpp"

#include <set>

namespace tarvenix::json_rpc {
namespace {

using nlohmann::json;

// How a JSON value is named in a conversion error.
std::string describe(const json& v) {
    // Scalars show their value, while arrays and objects are only named by type, whatever they
    // contain.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Accepts an object with named members or an array of exactly four in the order jsonrpc, method,
// params, id. The pointers refer into doc, and nothing is written to out before the last check has
// passed.
bool read_request_fields(const json& doc, RpcRequest& out) {
    const json* jsonrpc = nullptr;
    const json* method = nullptr;
    const json* params = nullptr;
    const json* id = nullptr;
    if (doc.is_object()) {
        auto member = [&](const char* name) -> const json* {
            const auto it = doc.find(name);
            return it == doc.end() ? nullptr : &*it;
        };
        jsonrpc = member("jsonrpc");
        method = member("method");
        params = member("params");
        id = member("id");
        // The id member must exist but may be null.
        if (id == nullptr) return false;
    } else if (doc.is_array() && doc.size() == 4) {
        jsonrpc = &doc[0];
        method = &doc[1];
        params = &doc[2];
        id = &doc[3];
    } else {
        return false;
    }
    if (method == nullptr || !method->is_string()) return false;
    // A missing or null jsonrpc is accepted and leaves out.jsonrpc as it was.
    if (jsonrpc != nullptr && !jsonrpc->is_null()) {
        if (!jsonrpc->is_string()) return false;
        out.jsonrpc = jsonrpc->get<std::string>();
    }
    out.method = method->get<std::string>();
    // Absent params become null, which find_param reads as no parameters given.
    out.params = params != nullptr ? *params : json();
    out.id = *id;
    return true;
}

}  // namespace

std::optional<RpcRequest> RpcRequest::parse(std::string_view body) {
    // The library keeps the last of repeated members silently; the callback sees every key,
    // so the request object's own repeats are caught here.
    int depth = 0;
    bool root_is_object = false;
    std::set<std::string> root_keys;
    bool repeated = false;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                if (depth == 0) root_is_object = true;
                ++depth;
                break;
            case json::parse_event_t::array_start: ++depth; break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: --depth; break;
            case json::parse_event_t::key:
                // Depth is 1 only for keys of the outermost object, so in
                // {"id":1,"params":{"id":2}} the inner id, met at depth 2, is not a repeat. insert
                // gives false in second for a key already seen.
                if (depth == 1 && root_is_object && !root_keys.insert(parsed.get<std::string>()).second)
                    repeated = true;
                break;
            case json::parse_event_t::value: break;
        }
        // Returning true keeps the value; false would make the parser drop it.
        return true;
    };
    json doc = json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
    // With exceptions off, bad syntax yields a discarded value, which has to be tested before doc
    // is read.
    if (doc.is_discarded() || repeated) return std::nullopt;
    RpcRequest request;
    if (!read_request_fields(doc, request)) return std::nullopt;
    return request;
}

// Joins pieces that are already JSON text, which fixes the member order: result 7 for id 1 gives
// {"result":7,"id":1}. rpc_error supplies a finished object, so it must not be dumped again.
std::string serialize_response(const Result<json, JsonRpcError>& outcome, const json& id) {
    std::string out;
    if (outcome) {
        out = "{\"result\":";
        out += outcome->dump();
    } else {
        out = "{\"error\":";
        out += outcome.error().rpc_error();
    }
    out += ",\"id\":";
    out += id.dump();
    out += '}';
    return out;
}

// Success with a null pointer means the parameter was not given; the only error is params that is
// neither null, array nor object. The pointer refers into params and must not outlive it.
Result<const json*, JsonRpcError> find_param(const json& params, ParamSpec spec) {
    const json* value = nullptr;
    if (params.is_null()) {
        return value;
    } else if (params.is_array()) {
        if (spec.position < params.size()) value = &params[spec.position];
    } else if (params.is_object()) {
        const auto it = params.find(spec.name);
        if (it != params.end()) value = &*it;
    } else {
        return fail(JsonRpcError(JsonRpcError::Kind::InvalidParameterStructure, params.dump()));
    }
    // An explicit null counts as left out, so [null, 1] gives no value for position 0.
    if (value != nullptr && value->is_null()) value = nullptr;
    return value;
}

Result<std::uint32_t, std::string> read_u32(const json& v) {
    if (!v.is_number_integer()) return fail(invalid_type(v, "u32"));
    // An integer is stored as signed or unsigned, and each is compared in its own type before any
    // narrowing. -1 fails on the lower bound, 4294967295 passes and 4294967296 does not.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 0xffffffffULL
                                             : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffffLL;
    if (!fits) return fail("invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<std::uint8_t, std::string> read_u8(const json& v) {
    if (!v.is_number_integer()) return fail(invalid_type(v, "u8"));
    // The limit here is 255; 256 is refused, where a bare cast would turn it into 0.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 0xff
                                             : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xff;
    if (!fits) return fail("invalid value: integer `" + v.dump() + "`, expected u8");
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
}

// Takes a string or an object with one key and a null value, so "add" and {"add":null} mean the
// same. The result is an index into names, which ties callers to the order of that list; matching
// is exact, including case.
Result<std::size_t, std::string> read_unit_variant(const json& v, std::span<const std::string_view> names) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object()) {
        if (v.size() != 1)
            return fail("invalid value: map with " + std::to_string(v.size()) + " elements, expected map with a single key");
        if (!v.begin().value().is_null()) return fail(invalid_type(v.begin().value(), "unit variant"));
        name = v.begin().key();
    } else {
        return fail(invalid_type(v, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    std::string expected;
    for (const auto n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
    return fail("unknown variant `" + name + "`, expected one of " + expected);
}

Result<bitcoin::uint256, std::string> read_hash(const json& v) {
    constexpr std::string_view kExpected = "a 64-character hexadecimal hash";
    if (!v.is_string()) return fail(invalid_type(v, kExpected));
    const auto& text = v.get_ref<const std::string&>();
    // The length is tested first, so from_hex only sees strings of 64 characters.
    auto hash = text.size() == 64 ? bitcoin::uint256::from_hex(text) : std::nullopt;
    if (!hash) return fail("invalid value: string " + v.dump() + ", expected " + std::string(kExpected));
    return *hash;
}

Result<std::string, std::string> read_text(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool, std::string> read_bool(const json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

JsonRpcError invalid_parameter_type(std::string_view name, const std::string& text) {
    return {JsonRpcError::Kind::InvalidParameterType, std::string(name) + ": " + text};
}

}  // namespace tarvenix::json_rpc
