/*
 * Broadcasts a raw transaction, or reads one back through the wallet. On the way in, hex becomes
 * bytes, then a fully decoded Transaction, then a request to the node. On the way out, the cached
 * transaction is returned as hex or as a record built from its inputs, its outputs and the chain
 * state. A cached height of 0 stands for a transaction that is in no block.
 */
#include "json_rpc/raw_transaction.hpp"

#include "bitcoin/serialize.hpp"
#include "rpc/result_format.hpp"
#include "rpc/script_render.hpp"

namespace tarvenix::json_rpc {
namespace {

using bitcoin::Transaction;
using nlohmann::json;
using Kind = JsonRpcError::Kind;

// One consensus-serialized transaction filling all of `bytes`.
Result<Transaction, JsonRpcError> decode_transaction(ByteSpan bytes) {
    bitcoin::ByteReader reader(bytes);
    Transaction tx = Transaction::read(reader);
    // The read returns a Transaction even when it fails and the reader keeps the error, so tx may
    // be used only after this check.
    if (!reader.ok()) return fail(JsonRpcError(Kind::Decode, bitcoin::to_string(reader.error())));
    // A valid transaction followed by even one extra byte is refused.
    if (!reader.at_end()) return fail(JsonRpcError(Kind::Decode, bitcoin::to_string(bitcoin::DecodeError::TrailingBytes)));
    return tx;
}

json input_record(const Transaction& tx, const bitcoin::TxIn& input) {
    // Coinbase is a property of the whole transaction, so tx comes along with the input. A
    // coinbase input fills the coinbase member and has null for txid, vout and scriptSig; for
    // other inputs it is the reverse.
    const bool coinbase = tx.is_coinbase();
    json r;
    r["coinbase"] = coinbase ? json(to_hex(input.script_sig.bytes())) : json(nullptr);
    r["txid"] = coinbase ? json(nullptr) : json(input.prevout.txid.to_hex());
    r["vout"] = coinbase ? json(nullptr) : json(input.prevout.vout);
    r["scriptSig"] = coinbase ? json(nullptr)
                              : json{{"asm", rpc::to_core_asm_string(input.script_sig.bytes(), true)},
                                     {"hex", to_hex(input.script_sig.bytes())}};
    // An input without witness data shows null, not an empty array.
    json witness = nullptr;
    if (!input.witness.empty()) {
        witness = json::array();
        for (const auto& item : input.witness) witness.push_back(to_hex(item));
    }
    r["txinwitness"] = std::move(witness);
    r["sequence"] = input.sequence;
    return r;
}

// The block members of a confirmed transaction; what the chain state cannot tell stays null.
void block_members(const RpcImpl& impl, std::uint32_t height, json& r) {
    const auto& chain = impl.chain();
    const std::uint32_t tip = chain.get_height();
    // The block itself counts: tip 105 and height 100 give 6. A tip below the height gives null,
    // since the unsigned subtraction would wrap.
    r["confirmations"] = tip >= height ? json(static_cast<std::uint64_t>(tip) - height + 1) : json(nullptr);
    // Set first, so that the early returns below leave these members present as null.
    r["blockhash"] = nullptr;
    r["time"] = nullptr;
    r["blocktime"] = nullptr;
    const auto hash = chain.get_block_hash(height);
    if (!hash) return;
    const auto header = chain.get_block_header(*hash);
    if (!header) return;
    r["blockhash"] = hash->to_hex();
    r["time"] = header->time;
    r["blocktime"] = header->time;
}

json transaction_record(const RpcImpl& impl, const watch_only::CachedTransaction& cached) {
    const Transaction& tx = cached.tx;
    json r;
    r["in_active_chain"] = cached.height != 0;
    r["hex"] = to_hex(tx.serialize());
    r["txid"] = tx.txid().to_hex();
    r["hash"] = tx.wtxid().to_hex();
    r["size"] = tx.total_size();
    r["vsize"] = tx.vsize();
    r["weight"] = tx.weight();
    r["version"] = tx.version;
    r["locktime"] = tx.lock_time;
    json vin = json::array();
    for (const auto& input : tx.inputs) vin.push_back(input_record(tx, input));
    r["vin"] = std::move(vin);
    json vout = json::array();
    for (std::size_t n = 0; n < tx.outputs.size(); ++n) {
        const auto& output = tx.outputs[n];
        vout.push_back(json{{"value", rpc::amount_to_btc(output.value)},
                            {"n", n},
                            {"scriptPubKey", rpc::script_record(output.script_pubkey.bytes(), impl.config().network,
                                                                rpc::DescriptorForm::Plain)}});
    }
    r["vout"] = std::move(vout);
    // block_members must not run for height 0, because it would look up block 0 and report that as
    // the transaction's block.
    if (cached.height == 0) {
        r["confirmations"] = 0;
        r["blockhash"] = nullptr;
        r["time"] = nullptr;
        r["blocktime"] = nullptr;
    } else {
        block_members(impl, cached.height, r);
    }
    return r;
}

}  // namespace

rt::Task<MethodResult> send_raw_transaction(RpcImpl& impl, const json& params) {
    auto text = get_at(params, {0, "hex"}, read_text);
    if (!text) co_return fail(std::move(text.error()));
    const auto bytes = from_hex(*text);
    if (!bytes) co_return fail(JsonRpcError(Kind::InvalidHex));
    auto tx = decode_transaction(*bytes);
    if (!tx) co_return fail(std::move(tx.error()));
    auto sent = co_await impl.node().broadcast_transaction(std::move(*tx));
    // Two layers: the outer result tells whether the node answered, the inner one whether the
    // transaction was accepted. Each has its own error kind.
    if (!sent) co_return fail(JsonRpcError::node(sent.error()));
    if (!*sent) co_return fail(JsonRpcError::mempool(sent->error()));
    co_return json((*sent)->to_hex());
}

rt::Task<MethodResult> get_raw_transaction(RpcImpl& impl, const json& params) {
    auto txid = get_at(params, {0, "txid"}, read_hash);
    if (!txid) co_return fail(std::move(txid.error()));
    auto verbosity = get_optional(params, {1, "verbosity"}, read_u8);
    if (!verbosity) co_return fail(std::move(verbosity.error()));
    // Absent counts as 0, so the allowed levels are 0 for hex and 1 for the record; 2 and above
    // are refused before the wallet is asked.
    if (verbosity->value_or(0) >= 2) co_return fail(JsonRpcError(Kind::InvalidVerbosityLevel));
    auto cached = impl.wallet().get_transaction(*txid);
    // A wallet failure and an unknown txid are kept apart: the first is an error, the second a
    // successful lookup with nothing in it.
    if (!cached) co_return fail(JsonRpcError::wallet(cached.error()));
    if (!*cached) co_return fail(JsonRpcError(Kind::TxNotFound));
    if (verbosity->value_or(0) == 0) co_return json(to_hex((*cached)->tx.serialize()));
    co_return transaction_record(impl, **cached);
}

}  // namespace tarvenix::json_rpc
