/*
 * Answers one parsed request by looking up its method name and running a handler that reads or
 * changes the server's wallet, client and subscription state. Handlers return a JSON tree or, for
 * histories, finished text; either way handle_request gives back JSON text that goes into the
 * reply envelope unchanged. Broadcasting is the one handler that waits, for the node; the others
 * run to their end without suspending, so the server loop handles no other message between their
 * steps. The scriptpubkey methods, except unsubscribe, also queue a script for a rescan when the
 * wallet does not watch it yet.
 */
#include "methods.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/hex.hpp"
#include "common/common.hpp"

namespace tarvenix::electrum {

namespace {

using Handler = Result<Json, Error> (*)(ElectrumServer& s, Methods::Id id, const Request& r);
// For results written as JSON text without a tree.
using TextHandler = Result<std::string, Error> (*)(ElectrumServer& s, Methods::Id id, const Request& r);

// Caps at the largest 32-bit value instead of wrapping: for 4294967295 + 2016 a plain sum would
// wrap to 2015 and put the end of a header range before its start.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

Error chain_error(const chain::BlockchainError& e) { return {Error::Kind::Chain, e.to_string()}; }

// Changes only the error type, so that handlers can return it as their own. An optional inside the
// result stays as it is, and the caller still has to check it.
template <class T>
Result<T, Error> from_wallet(Result<T, domain::WatchOnlyError> r) {
    if (!r) return fail(wallet_error(r.error()));
    return std::move(*r);
}

// A void result has no value to move out, so it needs its own overload; being no template, it is
// preferred where both fit.
Result<void, Error> from_wallet(const Result<void, domain::WatchOnlyError>& r) {
    if (!r) return fail(wallet_error(r.error()));
    return {};
}

// Methods that answer the same whatever they are asked, written once.
const std::unordered_map<std::string_view, std::string>& constant_methods() {
    // Built on the first call and then kept. The values are finished JSON text, so a hit just
    // copies a string and the request's parameters are not looked at.
    static const std::unordered_map<std::string_view, std::string> table = {
        {"blockchain.estimatefee", dump(0.0001)},
        {"blockchain.relayfee", dump(0.00001)},
        {"blockchain.scripthash.get_mempool", dump(Json::array())},
        {"mempool.get_fee_histogram", dump(Json::array())},
        {"server.add_peer", dump(true)},
        {"server.banner", dump("Welcome to Tarvenix's Electrum Server.")},
        {"server.donation_address", dump("")},
        {"server.peers.subscribe", dump(Json::array())},
        {"server.ping", dump(nullptr)},
        {"server.version", dump(Json::array({kServerVersion, kProtocolVersion}))},
    };
    return table;
}

// A name belongs in one table only: handle_request searches them in turn and takes the first hit,
// so a second entry in a later table would never be reached.
const std::unordered_map<std::string_view, Handler>& method_table() {
    static const std::unordered_map<std::string_view, Handler> table = {
        {"blockchain.block.header", &Methods::block_header},
        {"blockchain.block.headers", &Methods::block_headers},
        {"blockchain.headers.subscribe", &Methods::headers_subscribe},
        {"blockchain.scripthash.get_balance", &Methods::scripthash_get_balance},
        {"blockchain.scripthash.listunspent", &Methods::scripthash_listunspent},
        {"blockchain.scripthash.subscribe", &Methods::scripthash_subscribe},
        {"blockchain.scripthash.unsubscribe", &Methods::scripthash_unsubscribe},
        {"blockchain.scriptpubkey.get_balance", &Methods::scriptpubkey_get_balance},
        {"blockchain.scriptpubkey.subscribe", &Methods::scriptpubkey_subscribe},
        {"blockchain.scriptpubkey.unsubscribe", &Methods::scriptpubkey_unsubscribe},
        {"blockchain.transaction.get", &Methods::transaction_get},
        {"blockchain.transaction.get_merkle", &Methods::transaction_get_merkle},
        {"server.features", &Methods::server_features},
    };
    return table;
}

// The text of these handlers does not pass through dump, so they must write valid JSON themselves.
const std::unordered_map<std::string_view, TextHandler>& text_method_table() {
    static const std::unordered_map<std::string_view, TextHandler> table = {
        {"blockchain.scripthash.get_history", &Methods::scripthash_get_history},
        {"blockchain.scriptpubkey.get_history", &Methods::scriptpubkey_get_history},
    };
    return table;
}

Result<std::string, Error> as_text(Result<Json, Error> result) {
    if (!result) return fail(std::move(result.error()));
    return dump(*result);
}

}  // namespace

rt::Task<Result<std::string, Error>> Methods::handle_request(ElectrumServer& s, Id id, const Request& r) {
    // Kept out of the tables because it is a coroutine, while their entries are plain functions
    // that return a finished result.
    if (r.method == "blockchain.transaction.broadcast") co_return as_text(co_await transaction_broadcast(s, r));
    if (auto it = constant_methods().find(r.method); it != constant_methods().end()) co_return it->second;
    if (auto it = text_method_table().find(r.method); it != text_method_table().end()) co_return it->second(s, id, r);
    if (auto it = method_table().find(r.method); it != method_table().end()) co_return as_text(it->second(s, id, r));
    co_return fail(Error{Error::Kind::UnknownMethod, r.method});
}

// The hash covers the entries in the order given, so the same entries in another order give
// another status.
Json Methods::status_of(const std::vector<watch_only::HistoryEntry>& history) {
    if (history.empty()) return nullptr;
    std::string text;
    // 76 bytes an item: 64 hex digits, two colons and a height of up to ten digits.
    text.reserve(history.size() * 76);
    for (const watch_only::HistoryEntry& item : history) {
        text += item.hash.to_hex();
        text += ':';
        text += std::to_string(item.height);
        text += ':';
    }
    return to_hex(bitcoin::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Goes from height to hash to header; a failure of either lookup becomes a Chain error.
Result<std::string, Error> Methods::header_hex(ElectrumServer& s, std::uint32_t height) {
    auto hash = s.chain_->get_block_hash(height);
    if (!hash) return fail(chain_error(hash.error()));
    auto header = s.chain_->get_block_header(*hash);
    if (!header) return fail(chain_error(header.error()));
    return to_hex(header->serialize());
}

Result<Json, Error> Methods::block_header(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(height, param_u32(r, 0));
    TVX_TRY(hex, header_hex(s, height));
    return Json(std::move(hex));
}

Result<Json, Error> Methods::block_headers(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(start, param_u32(r, 0));
    TVX_TRY(count, param_u32(r, 1));
    const std::uint32_t tip = s.chain_->get_height();
    // Exclusive end, bounded by the request, the chunk limit and the tip. With start 100, count
    // 5000 and tip 800 it is min(100 + 2016, 801) = 801, so heights 100 to 800 give 701 headers. A
    // start above the tip leaves the loop empty and gives count 0.
    const std::uint32_t end =
        std::min(saturating_add(start, std::min(count, kMaxHeadersPerChunk)), saturating_add(tip, 1));
    // Stops at the first header it cannot read, so that the count always matches the hex.
    std::string hex;
    std::uint32_t read = 0;
    for (std::uint32_t height = start; height < end; ++height, ++read) {
        auto header = header_hex(s, height);
        if (!header) break;
        hex += *header;
    }
    return Json{{"count", read}, {"hex", std::move(hex)}, {"max", kMaxHeadersPerChunk}};
}

Result<Json, Error> Methods::headers_subscribe(ElectrumServer& s, Id id, const Request&) {
    const auto [height, hash] = s.chain_->get_best_block();
    auto header = s.chain_->get_block_header(hash);
    if (!header) return fail(chain_error(header.error()));
    // Set only once the header has been read, so a client that gets an error is not subscribed.
    // handle_block writes new tips to the connections with this flag.
    if (auto it = s.clients_.find(id); it != s.clients_.end()) it->second.headers = true;
    return Json{{"height", height}, {"hex", to_hex(header->serialize())}};
}

Result<Json, Error> Methods::balance(ElectrumServer& s, const ScriptHash& hash) {
    // An unwatched script has no coins: the protocol's integers, never null.
    return Json{{"confirmed", s.wallet_->get_address_balance(hash).value_or(0)}, {"unconfirmed", 0}};
}

std::string Methods::history(ElectrumServer& s, const ScriptHash& hash) {
    const auto items = s.wallet_->get_address_history(hash);
    if (!items) return "[]";
    // Each item's members in sorted order, as the tree form would write them.
    std::string out;
    // 96 bytes hold a confirmed item with a seven-digit height and its comma: 10 + 7 + 12 + 64 + 2
    // + 1. This is only a hint, and the string grows where an item needs more.
    out.reserve(2 + items->size() * 96);
    out += '[';
    for (const watch_only::HistoryEntry& item : *items) {
        // Anything beyond the opening bracket means that an item is already written.
        if (out.size() > 1) out += ',';
        // An entry at height 0 also carries a fee member, a constant here, which sorts before
        // height.
        if (item.height == 0) {
            out += R"({"fee":2000,"height":0,"tx_hash":")";
        } else {
            out += R"({"height":)";
            out += std::to_string(item.height);
            out += R"(,"tx_hash":")";
        }
        out += item.hash.to_hex();
        out += "\"}";
    }
    out += ']';
    return out;
}

// An unwatched script and a watched one without history both give null.
Result<Json, Error> Methods::status(ElectrumServer& s, const ScriptHash& hash) {
    const auto items = s.wallet_->get_address_history(hash);
    if (!items) return Json(nullptr);
    return status_of(*items);
}

// A subscription is recorded twice: in the client's scripts, which disconnect walks to clean up,
// and in subscriptions_, where wallet_notify finds the receivers. Both must change together.
void Methods::subscribe(ElectrumServer& s, Id id, const ScriptHash& hash) {
    auto it = s.clients_.find(id);
    // Without a connection there is no script list for disconnect to walk, so an id added here
    // would stay in subscriptions_.
    if (it == s.clients_.end()) return;
    it->second.scripts.insert(hash);
    s.subscriptions_[hash].insert(id);
}

void Methods::unsubscribe(ElectrumServer& s, Id id, const ScriptHash& hash) {
    if (auto it = s.clients_.find(id); it != s.clients_.end()) it->second.scripts.erase(hash);
    auto sub = s.subscriptions_.find(hash);
    if (sub == s.subscriptions_.end()) return;
    sub->second.erase(id);
    // Removed as in disconnect, so that no hash without a subscriber stays behind.
    if (sub->second.empty()) s.subscriptions_.erase(sub);
}

Result<Json, Error> Methods::scripthash_get_balance(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(hash, param_script_hash(r, 0));
    return balance(s, hash);
}

Result<std::string, Error> Methods::scripthash_get_history(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(hash, param_script_hash(r, 0));
    return history(s, hash);
}

Result<Json, Error> Methods::scripthash_listunspent(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(hash, param_script_hash(r, 0));
    TVX_TRY(utxos, from_wallet(s.wallet_->get_address_utxos(hash)));
    Json out = Json::array();
    // Wallet failures have already returned above; an empty optional counts as a script without
    // coins.
    if (!utxos) return out;
    for (const auto& [outpoint, created] : *utxos) {
        // The height as cached now, outside the read of the outputs.
        TVX_TRY(height, from_wallet(s.wallet_->get_height(outpoint.txid)));
        // An output whose transaction has no cached height is listed at height 0.
        out.push_back(Json{{"height", height.value_or(0)},
                           {"tx_hash", outpoint.txid.to_hex()},
                           {"tx_pos", outpoint.vout},
                           {"value", created.tx.outputs[outpoint.vout].value}});
    }
    return out;
}

// A hash does not reveal its script, so an unwatched one cannot be queued for a rescan. The
// subscription is still kept, the status is null, and notifications can come only once the wallet
// watches the script.
Result<Json, Error> Methods::scripthash_subscribe(ElectrumServer& s, Id id, const Request& r) {
    TVX_TRY(hash, param_script_hash(r, 0));
    subscribe(s, id, hash);
    return status(s, hash);
}

Result<Json, Error> Methods::scripthash_unsubscribe(ElectrumServer& s, Id id, const Request& r) {
    TVX_TRY(hash, param_script_hash(r, 0));
    unsubscribe(s, id, hash);
    return Json(true);
}

// For a new script the first call queues and caches it and returns nullopt. The next call finds it
// cached and returns the hash even if the rescan has not run yet, so the wallet's answer may still
// lack older history.
Result<std::optional<ScriptHash>, Error> Methods::watched_or_queued(ElectrumServer& s, const Request& r) {
    TVX_TRY(script, param_script(r, 0));
    const ScriptHash hash = common::get_spk_hash(script);
    if (s.wallet_->is_address_cached(hash)) return std::optional<ScriptHash>(hash);
    // These methods start watching the script at once, so the queue bound comes first.
    TVX_TRY_VOID(s.queue_for_rescan(script));
    // Should this fail, the script stays queued, and rescan_for_addresses tries to cache it again.
    TVX_TRY_VOID(from_wallet(s.wallet_->cache_address(script)));
    return std::optional<ScriptHash>();
}

Result<Json, Error> Methods::scriptpubkey_get_balance(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(hash, watched_or_queued(s, r));
    if (!hash) return Json{{"confirmed", 0}, {"unconfirmed", 0}};
    return balance(s, *hash);
}

Result<std::string, Error> Methods::scriptpubkey_get_history(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(hash, watched_or_queued(s, r));
    // This is JSON text and goes into the reply as it stands. It sets a script that was just
    // queued apart from a watched one without history, which gives "[]".
    if (!hash) return std::string("null");
    return history(s, *hash);
}

// Unlike watched_or_queued, this does not cache the script; rescan_for_addresses does so when it
// takes the queue. Until then a repeated call still sees it as unwatched, adds no second queue
// entry and answers null again.
Result<Json, Error> Methods::scriptpubkey_subscribe(ElectrumServer& s, Id id, const Request& r) {
    TVX_TRY(script, param_script(r, 0));
    const ScriptHash hash = common::get_spk_hash(script);
    const bool watched = s.wallet_->is_address_cached(hash);
    // Comes before subscribe, so that a full queue fails the request without leaving a
    // subscription.
    if (!watched) TVX_TRY_VOID(s.queue_for_rescan(script));
    subscribe(s, id, hash);
    if (!watched) return Json(nullptr);
    return status(s, hash);
}

// Ends only the notifications: the script stays watched by the wallet, and a queued rescan still
// runs.
Result<Json, Error> Methods::scriptpubkey_unsubscribe(ElectrumServer& s, Id id, const Request& r) {
    TVX_TRY(script, param_script(r, 0));
    unsubscribe(s, id, common::get_spk_hash(script));
    return Json(true);
}

Result<Json, Error> Methods::transaction_get(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(txid, param_txid(r, 0));
    // Only the wallet's cache is asked, not the node, so a transaction the wallet does not hold is
    // an error even if it exists.
    TVX_TRY(cached, from_wallet(s.wallet_->get_transaction(txid)));
    if (!cached) return fail(Error{Error::Kind::TxNotCached, txid.to_hex()});
    return Json(to_hex(cached->tx.serialize(true)));
}

Result<Json, Error> Methods::transaction_get_merkle(ElectrumServer& s, Id, const Request& r) {
    TVX_TRY(txid, param_txid(r, 0));
    TVX_TRY(cached, from_wallet(s.wallet_->get_transaction(txid)));
    // A transaction cached without a merkle block gives the same error as an unknown one, since
    // there is no proof to return.
    if (!cached || !cached->merkle_block) return fail(Error{Error::Kind::TxNotCached, txid.to_hex()});
    Json merkle = Json::array();
    for (const bitcoin::uint256& h : cached->merkle_block->hashes) merkle.push_back(h.to_hex());
    return Json{{"block_height", cached->height}, {"merkle", std::move(merkle)}, {"pos", cached->merkle_block->pos}};
}

// Only the genesis hash is read from the chain. Equal minimum and maximum versions tell the client
// that a single protocol version is offered.
Result<Json, Error> Methods::server_features(ElectrumServer& s, Id, const Request&) {
    auto genesis = s.chain_->get_block_hash(0);
    if (!genesis) return fail(chain_error(genesis.error()));
    return Json{{"genesis_hash", genesis->to_hex()},
                {"hash_function", "sha256"},
                {"hosts", Json{{"127.0.0.1", Json{{"tcp_port", 50001}}}}},
                {"protocol_max", kProtocolVersion},
                {"protocol_min", kProtocolVersion},
                {"pruning", nullptr},
                {"server_version", kServerVersion}};
}

rt::Task<Result<Json, Error>> Methods::transaction_broadcast(ElectrumServer& s, const Request& r) {
    auto tx = param_transaction(r, 0);
    if (!tx) co_return fail(std::move(tx.error()));
    // The server loop waits here along with the request, so the timeout also limits how long this
    // call holds up the other clients.
    auto sent = co_await node_call(s.node_.broadcast_transaction(*tx), s.options_.node_timeout, *s.clock_);
    // Three layers are unwrapped in order: the optional, empty on a timeout, then the outer
    // result, then the one inside it. Each check makes the next dereference valid.
    if (!sent) co_return fail(Error{Error::Kind::NodeTimeout, {}});
    if (!*sent) co_return fail(Error{Error::Kind::Broadcast, std::string((*sent).error().to_string())});
    if (!**sent) co_return fail(Error{Error::Kind::Broadcast, (**sent).error().to_string()});
    // Done only after the node call has succeeded, so a refusal or a timeout leaves the wallet
    // unchanged.
    auto matches = s.wallet_->cache_mempool_transaction(*tx);
    if (!matches) co_return fail(wallet_error(matches.error()));
    std::vector<ScriptHash> touched;
    touched.reserve(matches->size());
    // Two outputs to one script put its hash in twice; wallet_notify still sends each subscriber
    // one notification for it.
    for (const watch_only::MempoolMatch& m : *matches) touched.push_back(common::get_spk_hash(m.output.script_pubkey));
    s.wallet_notify(touched);
    co_return Json(tx->txid().to_hex());
}

}  // namespace tarvenix::electrum
