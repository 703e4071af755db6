// The request side of the Electrum line protocol: one line holds one JSON-RPC request or an
// array of them; replies and notifications are JSON objects whose members are sorted by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/transaction.hpp"
#include "bitcoin/uint256.hpp"
#include "electrum/error.hpp"

namespace tarvenix::electrum {

// The library's default object is an ordered map, which gives the sorted member order.
using Json = nlohmann::json;

// The Electrum script hash: SHA-256 of the script, reversed, written in that stored order.
using ScriptHash = bitcoin::Digest32;

struct Request {
    std::string method;
    Json params = Json::array();
    Json id;
};

struct Batch {
    std::vector<Request> requests;
};

struct Unreadable {};

// A line as one request, else as an array of requests, else unreadable. A value nested
// deeper than 64 levels makes the line unreadable: nothing the protocol sends needs it, and
// replies echo the id.
std::variant<Request, Batch, Unreadable> parse_line(std::string_view line);

// Whole reply lines, without the line end. `result` is already written as JSON text, so that
// a large result goes out without being built as a tree first.
std::string success_reply(const Json& id, std::string_view result);
std::string failure_reply(const Json& id);
std::string parse_error_reply();
// {"jsonrpc":"2.0","method":...,"params":...}
std::string notification(std::string_view method, Json params);

// Writes JSON compactly; text that is not UTF-8 is replaced rather than failing.
std::string dump(const Json& value);

// Typed parameters by position.
Result<std::uint32_t, Error> param_u32(const Request& r, std::size_t index);
Result<ScriptHash, Error> param_script_hash(const Request& r, std::size_t index);
Result<bitcoin::Script, Error> param_script(const Request& r, std::size_t index);
// A txid in display order.
Result<bitcoin::uint256, Error> param_txid(const Request& r, std::size_t index);
// A transaction's consensus encoding in hex: exactly one transaction.
Result<bitcoin::Transaction, Error> param_transaction(const Request& r, std::size_t index);

}  // namespace tarvenix::electrum
