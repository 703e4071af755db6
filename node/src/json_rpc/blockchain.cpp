/*
 * Answers JSON-RPC queries about the chain, its blocks and transaction outputs, using the local
 * chain state, the wallet and blocks fetched on demand. Handlers with parameters read them before
 * doing other work and stop at the first bad one; helpers then return a Result that becomes the
 * reply. Headers are read locally, but block bodies other than genesis go through the node's block
 * source, so the handlers that need them suspend. Outputs are answered from the wallet, and
 * find_tx_out can first feed it the blocks that the compact filters match.
 */
#include "json_rpc/blockchain.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_set>

#include "bitcoin/merkle_block.hpp"
#include "bitcoin/serialize.hpp"
#include "chain/extensions/chain_params_ext.hpp"
#include "rpc/result_format.hpp"
#include "rpc/script_render.hpp"

namespace tarvenix::json_rpc {
namespace {

using bitcoin::Block;
using bitcoin::BlockHeader;
using bitcoin::uint256;
using chain::BlockchainError;
using chain::HeaderExt;
using nlohmann::json;
using Kind = JsonRpcError::Kind;

// Errors of the header reads that walk the chain.
JsonRpcError from_header_ext(const BlockchainError& e) {
    // Kinds other than a missing block and a work overflow become the general Chain kind, and the
    // details of the original error are not carried over.
    switch (e.kind()) {
        case BlockchainError::Kind::BlockNotPresent: return Kind::BlockNotFound;
        case BlockchainError::Kind::OperationOverflow: return Kind::ChainWorkOverflow;
        default: return Kind::Chain;
    }
}

Result<std::uint32_t, JsonRpcError> to_u32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(JsonRpcError::numeric_overflow());
    return static_cast<std::uint32_t>(n);
}

// The built-in genesis block, or the block asked of peers once the chain state knows its header.
rt::Task<Result<Block, JsonRpcError>> get_block_inner(RpcImpl& impl, const uint256& hash) {
    const auto genesis_hash = impl.chain().get_block_hash(0);
    if (genesis_hash && *genesis_hash == hash) co_return impl.chain().chain_params().genesis;
    // The header check comes before the fetch, so a hash that the chain state does not know causes
    // no block request.
    if (!impl.chain().get_block_header(hash)) co_return fail(JsonRpcError(Kind::BlockNotFound));
    auto got = co_await impl.blocks().get_block(hash);
    if (!got) co_return fail(JsonRpcError(Kind::Node, got.error()));
    // A fetch has two ways to fail: an error from the node, handled above, or a successful answer
    // that holds no block, which is reported as BlockNotFound.
    if (!*got) co_return fail(JsonRpcError(Kind::BlockNotFound));
    co_return std::move(**got);
}

// The header members shared by "getblockheader" and "getblock". A block off the best chain
// has -1 confirmations and no next block.
Result<json, JsonRpcError> header_record(const RpcImpl& impl, const BlockHeader& header, std::size_t tx_count) {
    const auto& chain = impl.chain();
    const uint256 hash = header.hash();
    // Height, median time and chain work are all computed before the record is built, so a failure
    // in one of them returns an error and not a partly filled object.
    auto height = HeaderExt::get_height(header, chain);
    if (!height) return fail(from_header_ext(height.error()));
    auto mtp = HeaderExt::calculate_median_time_past(header, chain);
    if (!mtp) return fail(from_header_ext(mtp.error()));
    auto work = HeaderExt::calculate_chain_work(header, chain);
    if (!work) return fail(from_header_ext(work.error()));
    TVX_TRY(n_tx, to_u32(tx_count));

    // Having a height is not enough to be on the best chain, since a fork block shares its height
    // with another block. The hash stored for that height must be this block's own.
    const auto at_height = chain.get_block_hash(*height);
    const bool on_best = at_height && *at_height == hash;
    json next = nullptr;
    if (on_best)
        if (auto h = chain.get_block_hash(*height + 1)) next = h->to_hex();

    json r;
    r["hash"] = hash.to_hex();
    // The block itself counts as one confirmation. With the tip at 100, a block at 100 has 1 and a
    // block at 95 has 100 - 95 + 1 = 6. The cast makes the arithmetic signed and 64 bits wide.
    r["confirmations"] = on_best ? static_cast<std::int64_t>(chain.get_height()) - *height + 1 : -1;
    r["height"] = *height;
    r["version"] = header.version;
    r["versionHex"] = rpc::version_hex(header.version);
    r["merkleroot"] = header.merkle_root.to_hex();
    r["time"] = header.time;
    r["mediantime"] = *mtp;
    r["nonce"] = header.nonce;
    r["bits"] = HeaderExt::get_bits_hex(header);
    r["target"] = HeaderExt::get_target_hex(header);
    r["difficulty"] = rpc::difficulty(header.bits);
    r["chainwork"] = chain::WorkExt::to_string_hex(*work);
    r["nTx"] = n_tx;
    // An all-zero previous hash means that there is no parent, as in the genesis block, and is
    // shown as null.
    r["previousblockhash"] = header.prev_blockhash.is_zero() ? json(nullptr) : json(header.prev_blockhash.to_hex());
    r["nextblockhash"] = std::move(next);
    return r;
}

const char* deployment_name(chain::BuriedDeployment d) {
    switch (d) {
        case chain::BuriedDeployment::Bip34: return "bip34";
        case chain::BuriedDeployment::Bip65: return "bip65";
        case chain::BuriedDeployment::Bip66: return "bip66";
        case chain::BuriedDeployment::Csv: return "csv";
        case chain::BuriedDeployment::Segwit: return "segwit";
    }
    return "";
}

// Flags a buried deployment adds once active.
std::vector<const char*> deployment_flags(chain::BuriedDeployment d) {
    // get_deployment_info adds these names to the script flags. BIP34 is about the height in the
    // coinbase and not about script checks, so it adds none.
    switch (d) {
        case chain::BuriedDeployment::Bip65: return {"CHECKLOCKTIMEVERIFY"};
        case chain::BuriedDeployment::Bip66: return {"DERSIG"};
        case chain::BuriedDeployment::Csv: return {"CHECKSEQUENCEVERIFY"};
        case chain::BuriedDeployment::Segwit: return {"WITNESS", "NULLDUMMY"};
        case chain::BuriedDeployment::Bip34: return {};
    }
    return {};
}

// "txids": a non-empty array of distinct transaction ids.
Result<std::vector<uint256>, JsonRpcError> read_txids(const json& params) {
    constexpr ParamSpec kSpec{0, "txids"};
    TVX_TRY(value, find_param(params, kSpec));
    // A null pointer means that the parameter was not given, which is a different error from a
    // value of the wrong type.
    if (value == nullptr) return fail(JsonRpcError(Kind::MissingParameter, std::string(kSpec.name)));
    if (!value->is_array())
        return fail(invalid_parameter_type(kSpec.name, "invalid type: " + value->dump() + ", expected a sequence"));
    std::vector<uint256> txids;
    std::unordered_set<uint256, bitcoin::Uint256Hasher> seen;
    for (const auto& element : *value) {
        auto txid = read_hash(element);
        if (!txid) return fail(invalid_parameter_type(kSpec.name, txid.error()));
        txids.push_back(*txid);
    }
    // get_tx_out_proof calls front() on the returned list, so an empty one must not get past this
    // point.
    if (txids.empty()) return fail(JsonRpcError(Kind::EmptyTxidList));
    // Repeats are looked for after the whole array has been read, so a malformed id anywhere is
    // reported ahead of a duplicate.
    for (const auto& txid : txids)
        if (!seen.insert(txid).second) return fail(JsonRpcError(Kind::DuplicateTxid, txid.to_hex()));
    return txids;
}

const char* chain_name(bitcoin::Network network) {
    switch (network) {
        case bitcoin::Network::Bitcoin: return "main";
        case bitcoin::Network::Testnet: return "test";
        case bitcoin::Network::Testnet4: return "testnet4";
        case bitcoin::Network::Signet: return "signet";
        case bitcoin::Network::Regtest: return "regtest";
    }
    return "";
}

// The header records the store reserves for the chain and its forks, and its files.
Result<std::uint64_t, JsonRpcError> size_on_disk(const RpcImpl& impl) {
    const chain::StoreMetadata meta = impl.chain().store_metadata();
    // The first operand is widened so that the sum and product are done in 64 bits. A depth of 100
    // with 2 forks gives (100 + 2 + 1) * 128 = 13184 bytes before the files are added.
    std::uint64_t size = (static_cast<std::uint64_t>(meta.depth) + meta.fork_count + 1) * 128;
    for (const char* name : {"blocks_index.bin", "accumulators.bin", "metadata.bin"}) {
        std::error_code ec;
        const auto file = std::filesystem::file_size(impl.config().chain_store_dir / name, ec);
        // A file that does not exist adds nothing to the total. Other file system errors fail the
        // call, so the figure is not silently too low.
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) return fail(JsonRpcError(Kind::Chain));
        size += file;
    }
    return size;
}

// The block the wallet recorded the transaction in; TxNotFound when it has none.
Result<uint256, JsonRpcError> recorded_block_hash(const RpcImpl& impl, const uint256& txid) {
    auto height = impl.wallet().get_height(txid);
    if (!height) return fail(JsonRpcError::wallet(height.error()));
    // Height 0 is the mark of an unconfirmed transaction here, as in tx_out_record, so it has no
    // block to name and is treated like an unknown one.
    if (!*height || **height == 0) return fail(JsonRpcError(Kind::TxNotFound));
    auto hash = impl.chain().get_block_hash(**height);
    if (!hash) return fail(JsonRpcError(Kind::BlockNotFound));
    return *hash;
}

// A watched unspent output as "gettxout" shows it, or null.
MethodResult tx_out_record(const RpcImpl& impl, const uint256& txid, std::uint32_t vout) {
    auto& wallet = impl.wallet();
    auto cached = wallet.get_transaction(txid);
    if (!cached) return fail(JsonRpcError::wallet(cached.error()));
    auto height = wallet.get_height(txid);
    if (!height) return fail(JsonRpcError::wallet(height.error()));
    auto unspent = wallet.get_utxo(bitcoin::OutPoint{txid, vout});
    if (!unspent) return fail(JsonRpcError::wallet(unspent.error()));
    // An unknown transaction, an output that is not unspent and an index past the end all give
    // null, which is a normal answer; only wallet failures are errors. The range test also
    // protects the outputs[vout] access below.
    if (!*cached || !*height || !*unspent || vout >= (*cached)->tx.outputs.size()) return json(nullptr);

    const auto& tx = (*cached)->tx;
    const auto& output = tx.outputs[vout];
    // Height and hash come from one call, so "bestblock" and the confirmations refer to the same
    // tip. With the best height at 100, an output recorded at 98 has 100 - 98 + 1 = 3
    // confirmations.
    const auto [best_height, best_hash] = impl.chain().get_best_block();
    // Unconfirmed outputs have none.
    const std::int64_t confirmations =
        **height == 0 ? 0 : static_cast<std::int64_t>(best_height) - static_cast<std::int64_t>(**height) + 1;
    json r;
    r["bestblock"] = best_hash.to_hex();
    r["confirmations"] = confirmations;
    r["value"] = rpc::amount_to_btc(output.value);
    r["scriptPubKey"] =
        rpc::script_record(output.script_pubkey.bytes(), impl.config().network, rpc::DescriptorForm::WithChecksum);
    r["coinbase"] = tx.is_coinbase();
    return r;
}

}  // namespace

Result<uint256, JsonRpcError> get_block_hash_inner(const RpcImpl& impl, std::uint32_t height) {
    auto hash = impl.chain().get_block_hash(height);
    // The store's own error is dropped: whatever the reason, a failed look-up is reported as
    // BlockNotFound.
    if (!hash) return fail(JsonRpcError(Kind::BlockNotFound));
    return *hash;
}

json chain_warnings(const RpcImpl& impl) {
    json warnings = json::array();
    for (const std::uint8_t code : impl.chain().get_warnings()) warnings.push_back(chain::store_warning_text(code));
    return warnings;
}

Result<BlockHeader, JsonRpcError> get_block_header_inner(const RpcImpl& impl, const uint256& hash) {
    auto header = impl.chain().get_block_header(hash);
    if (!header) return fail(JsonRpcError(Kind::BlockNotFound));
    return *header;
}

Result<json, JsonRpcError> block_record(const RpcImpl& impl, const Block& block) {
    // Both emptiness checks must precede the front() calls, which are undefined on an empty list.
    // They run before header_record, so a malformed block is refused without walking the chain.
    if (block.txdata.empty())
        return fail(JsonRpcError(Kind::InvalidCoinbase, "The received block does not have a coinbase transaction"));
    const auto& coinbase = block.txdata.front();
    if (coinbase.inputs.empty())
        return fail(JsonRpcError(Kind::InvalidCoinbase, "The received block has an invalid coinbase"));
    TVX_TRY(record, header_record(impl, block.header, block.txdata.size()));

    // The header and the transaction count prefix belong to both sizes. After that, base_size
    // leaves witness data out and total_size includes it. One transaction with base 200 and total
    // 236 gives 80 + 1 + 200 = 281 stripped and 80 + 1 + 236 = 317 in full.
    std::size_t stripped = BlockHeader::kSize + bitcoin::compact_size_len(block.txdata.size());
    std::size_t size = stripped;
    json txids = json::array();
    for (const auto& tx : block.txdata) {
        const std::size_t base = tx.base_size();
        stripped += base;
        size += tx.total_size();
        txids.push_back(tx.txid().to_hex());
    }
    const auto& input = coinbase.inputs.front();
    json cb;
    cb["version"] = coinbase.version;
    cb["locktime"] = coinbase.lock_time;
    cb["sequence"] = input.sequence;
    cb["coinbase"] = to_hex(input.script_sig.bytes());
    // Only the first witness item of the coinbase input is shown, or null if the input has no
    // witness.
    cb["witness"] = input.witness.empty() ? json(nullptr) : json(to_hex(input.witness.front()));

    record["size"] = size;
    record["strippedsize"] = stripped;
    record["weight"] = block.weight();
    record["coinbase_tx"] = std::move(cb);
    record["tx"] = std::move(txids);
    return record;
}

rt::Task<MethodResult> get_best_block_hash(RpcImpl& impl, const json&) {
    co_return json(impl.chain().get_best_block().second.to_hex());
}

rt::Task<MethodResult> get_block_count(RpcImpl& impl, const json&) {
    // This is the height that blockchain_info reports as "headers"; its "blocks" member holds the
    // validation index instead.
    co_return json(impl.chain().get_best_block().first);
}

namespace {

Result<json, JsonRpcError> blockchain_info(const RpcImpl& impl) {
    const auto& chain = impl.chain();
    const auto [best_height, best_hash] = chain.get_best_block();
    auto best = chain.get_block_header(best_hash);
    if (!best) return fail(JsonRpcError(Kind::Chain));
    // Two positions are tracked from here on: the best header, which supplies the bits, time and
    // work, and the last validated block, which supplies "blocks" and the progress.
    auto validated = chain.get_validation_index();
    if (!validated) return fail(JsonRpcError::chain(validated.error()));
    auto validated_hash = chain.get_block_hash(*validated);
    if (!validated_hash) return fail(JsonRpcError::chain(validated_hash.error()));
    auto validated_header = chain.get_block_header(*validated_hash);
    if (!validated_header) return fail(JsonRpcError::chain(validated_header.error()));
    auto mtp = HeaderExt::calculate_median_time_past(*best, chain);
    if (!mtp) return fail(from_header_ext(mtp.error()));
    auto work = HeaderExt::calculate_chain_work(*best, chain);
    if (!work) return fail(from_header_ext(work.error()));
    TVX_TRY(disk, size_on_disk(impl));

    const std::uint64_t now = impl.config().clock->unix_now();
    // Block times are 32-bit values, so a clock reading beyond that range is refused before it is
    // compared with them.
    if (now > std::numeric_limits<std::uint32_t>::max()) return fail(JsonRpcError(Kind::ClockOutOfRange));
    const double genesis = chain.chain_params().genesis.header.time;
    const double end = std::max<double>(static_cast<double>(now), best->time);
    const double reached = validated_header->time;
    double progress = 0.0;
    // Progress is a share of time, not of block count. With genesis at 1000, the validated block
    // at 1600 and the end at 2000, it is 600 / 1000 = 0.6. The end is the later of the clock and
    // the best header's time. The guard avoids dividing by zero, and the result is held between 0
    // and 1.
    if (genesis < end) progress = std::min(1.0, (reached < genesis ? 0.0 : reached - genesis) / (end - genesis));

    json r;
    r["chain"] = chain_name(impl.config().network);
    r["blocks"] = *validated;
    r["headers"] = best_height;
    r["bestblockhash"] = best_hash.to_hex();
    r["bits"] = HeaderExt::get_bits_hex(*best);
    r["target"] = HeaderExt::get_target_hex(*best);
    r["difficulty"] = rpc::difficulty(best->bits);
    r["time"] = best->time;
    r["mediantime"] = *mtp;
    r["verificationprogress"] = progress;
    r["initialblockdownload"] = chain.is_in_ibd();
    r["chainwork"] = chain::WorkExt::to_string_hex(*work);
    r["size_on_disk"] = disk;
    r["pruned"] = true;
    // The height just after the last validated block: with validation at 100 this is 101. Blocks
    // up to that point are thus reported as pruned, and get_block_inner asks for them again when
    // they are needed.
    r["pruneheight"] = static_cast<std::uint64_t>(*validated) + 1;
    r["automatic_pruning"] = true;
    r["prune_target_size"] = 0;
    r["signet_challenge"] = nullptr;
    r["warnings"] = chain_warnings(impl);
    return r;
}

}  // namespace

rt::Task<MethodResult> get_blockchain_info(RpcImpl& impl, const json&) { co_return blockchain_info(impl); }

rt::Task<MethodResult> get_difficulty(RpcImpl& impl, const json&) {
    auto header = get_block_header_inner(impl, impl.chain().get_best_block().second);
    if (!header) co_return fail(std::move(header.error()));
    co_return json(rpc::difficulty(header->bits));
}

rt::Task<MethodResult> get_block_hash(RpcImpl& impl, const json& params) {
    auto height = get_at(params, {0, "block_height"}, read_u32);
    if (!height) co_return fail(std::move(height.error()));
    auto hash = get_block_hash_inner(impl, *height);
    if (!hash) co_return fail(std::move(hash.error()));
    co_return json(hash->to_hex());
}

rt::Task<MethodResult> get_block(RpcImpl& impl, const json& params) {
    auto hash = get_at(params, {0, "block_hash"}, read_hash);
    if (!hash) co_return fail(std::move(hash.error()));
    auto verbosity = get_optional(params, {1, "verbosity"}, read_u32);
    if (!verbosity) co_return fail(std::move(verbosity.error()));
    auto block = co_await get_block_inner(impl, *hash);
    if (!block) co_return fail(std::move(block.error()));
    // A missing verbosity means 1. The level is examined only after the fetch, so an unknown block
    // is reported ahead of an unsupported level.
    switch (verbosity->value_or(1)) {
        case 0: co_return json(to_hex(block->serialize()));
        case 1: co_return block_record(impl, *block);
        default: co_return fail(JsonRpcError(Kind::InvalidVerbosityLevel));
    }
}

rt::Task<MethodResult> get_block_from_peer(RpcImpl& impl, const json& params) {
    auto hash = get_at(params, {0, "block_hash"}, read_hash);
    if (!hash) co_return fail(std::move(hash.error()));
    auto block = co_await get_block_inner(impl, *hash);
    if (!block) co_return fail(std::move(block.error()));
    // The block is fetched and then dropped. The null reply says only that it could be obtained;
    // for genesis, no request is made at all.
    co_return json(nullptr);
}

rt::Task<MethodResult> get_block_header(RpcImpl& impl, const json& params) {
    auto hash = get_at(params, {0, "block_hash"}, read_hash);
    if (!hash) co_return fail(std::move(hash.error()));
    auto verbose = get_optional(params, {1, "verbosity"}, read_bool);
    if (!verbose) co_return fail(std::move(verbose.error()));
    auto header = get_block_header_inner(impl, *hash);
    if (!header) co_return fail(std::move(header.error()));
    // The hex form needs nothing but the local header. The verbose form also reports the number of
    // transactions, which a header does not hold, so it has to obtain the whole block.
    if (!verbose->value_or(true)) co_return json(to_hex(header->serialize()));
    auto block = co_await get_block_inner(impl, *hash);
    if (!block) co_return fail(std::move(block.error()));
    co_return header_record(impl, block->header, block->txdata.size());
}

rt::Task<MethodResult> get_tx_out_proof(RpcImpl& impl, const json& params) {
    auto txids = read_txids(params);
    if (!txids) co_return fail(std::move(txids.error()));
    auto given = get_optional(params, {1, "block_hash"}, read_hash);
    if (!given) co_return fail(std::move(given.error()));
    // Without a given block hash, the first transaction id alone decides which block is used. The
    // wallet must then have a confirmed height for it; the other ids are checked against that
    // block below.
    auto block_hash = given->has_value() ? Result<uint256, JsonRpcError>(**given)
                                         : recorded_block_hash(impl, txids->front());
    if (!block_hash) co_return fail(std::move(block_hash.error()));
    auto block = co_await get_block_inner(impl, *block_hash);
    if (!block) co_return fail(std::move(block.error()));

    const std::unordered_set<uint256, bitcoin::Uint256Hasher> wanted(txids->begin(), txids->end());
    // The wanted ids are distinct, so the count reaches wanted.size() only if all of them are in
    // the block. Three wanted ids with two present give 2 < 3 and TxNotFound, so no proof is built
    // for part of the list.
    std::size_t found = 0;
    for (const auto& tx : block->txdata) found += wanted.count(tx.txid());
    if (found < wanted.size()) co_return fail(JsonRpcError(Kind::TxNotFound));
    co_return json(to_hex(bitcoin::MerkleBlock::from_block(*block, wanted).serialize()));
}

rt::Task<MethodResult> get_tx_out(RpcImpl& impl, const json& params) {
    auto txid = get_at(params, {0, "txid"}, read_hash);
    if (!txid) co_return fail(std::move(txid.error()));
    auto vout = get_at(params, {1, "vout"}, read_u32);
    if (!vout) co_return fail(std::move(vout.error()));
    // Accepted for compatibility: the wallet's own unconfirmed outputs are always included.
    auto include_mempool = get_optional(params, {2, "include_mempool"}, read_bool);
    // The value itself is not used afterwards; reading it only makes a wrong type an error.
    if (!include_mempool) co_return fail(std::move(include_mempool.error()));
    co_return tx_out_record(impl, *txid, *vout);
}

rt::Task<MethodResult> find_tx_out(RpcImpl& impl, const json& params) {
    auto txid = get_at(params, {0, "txid"}, read_hash);
    if (!txid) co_return fail(std::move(txid.error()));
    auto vout = get_at(params, {1, "vout"}, read_u32);
    if (!vout) co_return fail(std::move(vout.error()));
    auto script_hex = get_at(params, {2, "script"}, read_text);
    if (!script_hex) co_return fail(std::move(script_hex.error()));
    auto from = get_optional(params, {3, "height"}, read_u32);
    if (!from) co_return fail(std::move(from.error()));
    auto script = from_hex(*script_hex);
    if (!script) co_return fail(JsonRpcError(Kind::InvalidScript));

    // An output that the wallet already holds is answered at once, even during initial download or
    // without filters. A null or a wallet error at this point does not end the call but leads on
    // to the search.
    if (auto known = tx_out_record(impl, *txid, *vout); known && !known->is_null()) co_return std::move(*known);
    const auto& chain = impl.chain();
    if (chain.is_in_ibd()) co_return fail(JsonRpcError(Kind::InInitialBlockDownload));
    if (impl.filters() == nullptr) co_return fail(JsonRpcError(Kind::NoBlockFilters));
    // The script is registered before block_process sees any block, so that the wallet can
    // recognise outputs paying to it during the scan.
    if (auto cached = impl.wallet().cache_address(bitcoin::Script(*script)); !cached)
        co_return fail(JsonRpcError::wallet(cached.error()));
    const std::vector<Bytes> scripts{*script};
    // The search starts at the given height, or at 0 if there is none. A later start means less
    // work but passes over blocks below it.
    auto matches = impl.filters()->match_any(scripts, from->value_or(0), std::nullopt, chain);
    if (!matches) co_return fail(JsonRpcError(Kind::Filters, compact_filters::to_string(matches.error())));
    // The scan does not stop once the output turns up, because a later matching block may spend
    // it. Blocks are fetched and processed one at a time, and the first failure ends the call;
    // blocks processed before it stay in the wallet.
    for (const auto& hash : *matches) {
        auto got = co_await impl.blocks().get_block(hash);
        if (!got) co_return fail(JsonRpcError(Kind::Node, got.error()));
        if (!*got)
            co_return fail(JsonRpcError(Kind::Node, "BUG: block " + hash.to_hex() +
                                                        " is a match in our filters, but we can't get it?"));
        const auto height = chain.get_block_height(hash);
        if (!height) co_return fail(JsonRpcError::chain(height.error()));
        // The height look-up can succeed and still hold no value, so both cases are tested before
        // **height is passed on.
        if (!*height) co_return fail(JsonRpcError(Kind::BlockNotFound));
        if (auto processed = impl.wallet().block_process(**got, **height); !processed)
            co_return fail(JsonRpcError::wallet(processed.error()));
    }
    // Compact filters can match blocks that do not contain the script, and the output may have
    // been spent since, so the result can still be null after a complete scan.
    co_return tx_out_record(impl, *txid, *vout);
}

rt::Task<MethodResult> get_roots(RpcImpl& impl, const json&) {
    // An empty root keeps its place as the word "empty", so the positions in the array still
    // correspond to those in the accumulator.
    json roots = json::array();
    for (const auto& root : impl.chain().acc().roots)
        roots.push_back(root.is_present() ? to_hex(root.bytes()) : std::string("empty"));
    co_return roots;
}

rt::Task<MethodResult> get_deployment_info(RpcImpl& impl, const json& params) {
    auto given = get_optional(params, {0, "blockhash"}, read_hash);
    if (!given) co_return fail(std::move(given.error()));
    const uint256 hash = given->value_or(impl.chain().get_best_block().second);
    const auto height = impl.chain().get_block_height(hash);
    // The store answers an unknown hash either way: no height, or BlockNotPresent.
    if (!height && height.error().kind() != BlockchainError::Kind::BlockNotPresent)
        co_return fail(JsonRpcError::chain(height.error()));
    if (!height || !*height) co_return fail(JsonRpcError(Kind::BlockNotFound));

    const auto params_of_chain = impl.chain().chain_params();
    // A set keeps each name once, so a flag that is returned here and added again by a deployment
    // below is listed a single time, in sorted order.
    std::set<std::string> flags = chain::get_script_flags(params_of_chain, hash);
    json deployments = json::object();
    for (const auto& [deployment, activation] : chain::buried_deployments_for(params_of_chain)) {
        json d;
        d["type"] = "buried";
        d["height"] = activation;
        // This asks about the block after the given one, while the flags below apply to the given
        // block itself. With activation at 500 and height 499, "active" is true because 500 >=
        // 500, but the flags are not added because 500 <= 499 is false. The cast keeps the + 1
        // from wrapping.
        d["active"] = static_cast<std::uint64_t>(**height) + 1 >= activation;
        d["bip9"] = nullptr;
        deployments[deployment_name(deployment)] = std::move(d);
        if (activation <= **height)
            for (const char* flag : deployment_flags(deployment)) flags.insert(flag);
    }
    json r;
    r["hash"] = hash.to_hex();
    r["height"] = **height;
    r["script_flags"] = flags;
    r["deployments"] = std::move(deployments);
    co_return r;
}

}  // namespace tarvenix::json_rpc
