// The methods of the Electrum protocol the server answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "electrum/electrum_protocol.hpp"

namespace tarvenix::electrum {

// A node call under the server's limit, measured on `clock`: its result, or none when the
// limit passed first.
template <class T>
rt::Task<std::optional<T>> node_call(rt::Task<T> call, rt::Duration limit, const rt::Clock& clock) {
    co_return co_await rt::with_timeout(std::move(call), limit, clock);
}

inline Error wallet_error(const domain::WatchOnlyError& e) { return {Error::Kind::Wallet, e.to_string()}; }

inline constexpr const char* kServerVersion = "Tarvenix 0.6.0";
inline constexpr const char* kProtocolVersion = "1.4";
inline constexpr std::uint32_t kMaxHeadersPerChunk = 2016;

// A friend of the server: each method reads and changes the server's state directly.
struct Methods {
    using Id = std::uint32_t;

    // The result written as JSON text.
    static rt::Task<Result<std::string, Error>> handle_request(ElectrumServer& s, Id id, const Request& r);
    // SHA-256 of "txid:height:" for each item; null for an empty history.
    static Json status_of(const std::vector<watch_only::HistoryEntry>& history);

    static Result<Json, Error> block_header(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> block_headers(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> headers_subscribe(ElectrumServer& s, Id id, const Request& r);
    static Result<Json, Error> scripthash_get_balance(ElectrumServer& s, Id, const Request& r);
    static Result<std::string, Error> scripthash_get_history(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> scripthash_listunspent(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> scripthash_subscribe(ElectrumServer& s, Id id, const Request& r);
    static Result<Json, Error> scripthash_unsubscribe(ElectrumServer& s, Id id, const Request& r);
    static Result<Json, Error> scriptpubkey_get_balance(ElectrumServer& s, Id, const Request& r);
    static Result<std::string, Error> scriptpubkey_get_history(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> scriptpubkey_subscribe(ElectrumServer& s, Id id, const Request& r);
    static Result<Json, Error> scriptpubkey_unsubscribe(ElectrumServer& s, Id id, const Request& r);
    static Result<Json, Error> transaction_get(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> transaction_get_merkle(ElectrumServer& s, Id, const Request& r);
    static Result<Json, Error> server_features(ElectrumServer& s, Id, const Request& r);
    static rt::Task<Result<Json, Error>> transaction_broadcast(ElectrumServer& s, const Request& r);

    // The script's hash when it is watched; otherwise the script is queued for a rescan and
    // watched from now on, and nullopt.
    static Result<std::optional<ScriptHash>, Error> watched_or_queued(ElectrumServer& s, const Request& r);
    static Result<Json, Error> balance(ElectrumServer& s, const ScriptHash& hash);
    // Written as text directly: a long history is the largest reply clients ask for often.
    static std::string history(ElectrumServer& s, const ScriptHash& hash);
    static Result<Json, Error> status(ElectrumServer& s, const ScriptHash& hash);
    static Result<std::string, Error> header_hex(ElectrumServer& s, std::uint32_t height);
    static void subscribe(ElectrumServer& s, Id id, const ScriptHash& hash);
    static void unsubscribe(ElectrumServer& s, Id id, const ScriptHash& hash);
};

}  // namespace tarvenix::electrum
