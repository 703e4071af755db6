/*
 * Reads a client's line into a Request, a Batch or Unreadable, takes typed parameters out of a
 * request, and writes the JSON envelopes of replies and notifications. parse_line checks only the
 * envelope; a parameter's value is checked when a handler asks for it by index, so a bad one fails
 * its own request and not the whole line. The id is kept as parsed JSON and written back in the
 * reply.
 */
#include "electrum/request.hpp"

#include <limits>
#include <optional>

#include "base/hex.hpp"

namespace tarvenix::electrum {

namespace {

// The 64th level is accepted, the 65th refused. The request's own braces count, so an id can nest
// 63 deep in a single request and 62 in a batch.
constexpr std::size_t kMaxDepth = 64;

// Whether brackets outside strings nest deeper than the limit; the parser itself would take
// such a value, but writing an echoed id back recurses once per level.
bool too_deep(std::string_view line) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : line) {
        if (in_string) {
            // A backslash shields just one character: after an escaped backslash the flag is clear
            // again, and a quote ends the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    // Unbalanced or mismatched brackets are not judged here; the parser refuses them.
    return false;
}

// Moves parts out of the value, but only after the last check that can fail, so parse_line can
// still examine it after a nullopt. The id may be of any JSON type, but must be present.
std::optional<Request> as_request(Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto jsonrpc = value.find("jsonrpc");
    auto method = value.find("method");
    auto id = value.find("id");
    if (jsonrpc == value.end() || !jsonrpc->is_string()) return std::nullopt;
    if (method == value.end() || !method->is_string()) return std::nullopt;
    if (id == value.end()) return std::nullopt;
    Request r;
    if (auto params = value.find("params"); params != value.end()) {
        if (!params->is_array()) return std::nullopt;
        r.params = std::move(*params);
    }
    r.method = method->get<std::string>();
    r.id = std::move(*id);
    return r;
}

// The pointer reaches into r.params, so it is valid only while the request lives unchanged.
Result<const Json*, Error> param(const Request& r, std::size_t index) {
    if (index >= r.params.size()) return fail(Error::missing_param(index));
    return &r.params[index];
}

Result<Bytes, Error> param_hex(const Request& r, std::size_t index) {
    TVX_TRY(value, param(r, index));
    if (!value->is_string()) return fail(Error::invalid_param(index));
    auto bytes = from_hex(value->get_ref<const std::string&>());
    if (!bytes) return fail(Error::invalid_param(index));
    return std::move(*bytes);
}

}  // namespace

std::variant<Request, Batch, Unreadable> parse_line(std::string_view line) {
    if (too_deep(line)) return Unreadable{};
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Unreadable{};
    if (auto single = as_request(value)) return std::move(*single);
    if (!value.is_array()) return Unreadable{};
    Batch batch;
    batch.requests.reserve(value.size());
    for (Json& element : value) {
        auto r = as_request(element);
        // One bad element makes the whole line unreadable, and none of its requests is run.
        if (!r) return Unreadable{};
        batch.requests.push_back(std::move(*r));
    }
    return batch;
}

// Invalid UTF-8 is replaced; by default the library would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The envelope's members in sorted order around the result or the error.
std::string success_reply(const Json& id, std::string_view result) {
    std::string reply = "{\"id\":";
    reply += dump(id);
    reply += ",\"jsonrpc\":\"2.0\",\"result\":";
    // Inserted unescaped, so it must already be JSON text: id 7 and the result null give
    // {"id":7,"jsonrpc":"2.0","result":null}.
    reply += result;
    reply += '}';
    return reply;
}

// Takes no Error: whatever its kind, the client gets the same code and message.
std::string failure_reply(const Json& id) {
    return R"({"error":{"code":-32000,"data":null,"message":"Internal JSON-RPC error."},"id":)" + dump(id) +
           R"(,"jsonrpc":"2.0"})";
}

std::string parse_error_reply() {
    return R"({"error":{"code":-32700,"data":null,"message":"Parse error. Invalid JSON was received by the server."},)"
           R"("id":null,"jsonrpc":"2.0"})";
}

std::string notification(std::string_view method, Json params) {
    Json n = Json::object();
    n["jsonrpc"] = "2.0";
    n["method"] = method;
    n["params"] = std::move(params);
    return dump(n);
}

Result<std::uint32_t, Error> param_u32(const Request& r, std::size_t index) {
    TVX_TRY(value, param(r, index));
    // Refuses negative numbers, strings and floats, even 5.0.
    if (!value->is_number_unsigned()) return fail(Error::invalid_param(index));
    const auto n = value->get<std::uint64_t>();
    // 4294967295 passes; 4294967296 is refused, where the cast alone would make it 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(Error::invalid_param(index));
    return static_cast<std::uint32_t>(n);
}

Result<ScriptHash, Error> param_script_hash(const Request& r, std::size_t index) {
    TVX_TRY(bytes, param_hex(r, index));
    // Checked before the copy into the fixed-size hash, which keeps the bytes in the order sent.
    if (bytes.size() != 32) return fail(Error::invalid_param(index));
    ScriptHash hash;
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

Result<bitcoin::Script, Error> param_script(const Request& r, std::size_t index) {
    TVX_TRY(bytes, param_hex(r, index));
    return bitcoin::Script(std::move(bytes));
}

Result<bitcoin::uint256, Error> param_txid(const Request& r, std::size_t index) {
    TVX_TRY(value, param(r, index));
    if (!value->is_string()) return fail(Error::invalid_param(index));
    const auto& text = value->get_ref<const std::string&>();
    // The length is checked first, so from_hex only sees text of a full id's length.
    auto txid = text.size() == 64 ? bitcoin::uint256::from_hex(text) : std::nullopt;
    if (!txid) return fail(Error::invalid_param(index));
    return *txid;
}

Result<bitcoin::Transaction, Error> param_transaction(const Request& r, std::size_t index) {
    TVX_TRY(bytes, param_hex(r, index));
    auto tx = bitcoin::decode_transaction(bytes);
    if (!tx) return fail(Error::invalid_param(index));
    return std::move(*tx);
}

}  // namespace tarvenix::electrum
