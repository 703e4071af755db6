/*
 * Builds the leaf hashes that stand for unspent outputs in a Utreexo accumulator, and applies a
 * block's spends and new outputs to a stump. A leaf commits to the creating block's hash, the
 * outpoint, the height with the coinbase flag, and the output, so the hash made at creation can be
 * made again at spending. One update_acc overload takes the deletion hashes ready made, the other
 * derives them from the spent outputs; both finish in apply_block. For compact leaves,
 * reconstruct_leaf_data recovers the script from the spending input.
 */
#include "chain/pruned_utreexo/proof_util.hpp"

#include <algorithm>

namespace tarvenix::chain {

namespace {

using accumulator::BitcoinNodeHash;

// The data of the last instruction of a signature script, which must be a push.
Result<ByteSpan, LeafErrorKind> last_push(const bitcoin::Script& script_sig) {
    bitcoin::ScriptIterator it(script_sig.span());
    bitcoin::Instruction instruction;
    std::optional<bitcoin::Instruction> last;
    while (it.next(instruction)) last = instruction;
    // Has to be tested before `last`: a malformed script also ends the loop, and `last` may then
    // hold an earlier, valid instruction.
    if (it.failed()) return fail(LeafErrorKind{LeafErrorKind::Kind::InvalidInstruction});
    if (!last) return fail(LeafErrorKind{LeafErrorKind::Kind::EmptyStack});
    if (!last->is_push()) return fail(LeafErrorKind{LeafErrorKind::Kind::NotPushBytes});
    return last->push;
}

// Returns a view into the witness, not a copy, so the witness must outlive the result.
Result<ByteSpan, LeafErrorKind> last_witness_element(const bitcoin::Witness& witness) {
    if (witness.empty()) return fail(LeafErrorKind{LeafErrorKind::Kind::EmptyStack});
    return ByteSpan(witness.back());
}

// The standard output scripts hold just a hash, and spending reveals what was hashed, so the
// script can be recomputed from the input. Nothing here compares the result with the real output:
// a wrong key or script yields a different script, and with it a different leaf hash.
Result<bitcoin::Script, LeafErrorKind> rebuild_script(const SpkType& spk, const bitcoin::TxIn& input) {
    using K = SpkType::Kind;
    bitcoin::Script script;
    switch (spk.kind) {
        // No template fits such a script, so the compact leaf carries it in full.
        case K::Other: return spk.script;
        // A signature script of signature then public key has the key as its last push; its
        // HASH160 goes into the template.
        case K::PubKeyHash: {
            auto key = last_push(input.script_sig);
            if (!key) return fail(key.error());
            script.op(bitcoin::OP_DUP).op(bitcoin::OP_HASH160).push(bitcoin::hash160(*key));
            script.op(bitcoin::OP_EQUALVERIFY).op(bitcoin::OP_CHECKSIG);
            return script;
        }
        // The redeem script is pushed last, after its own arguments.
        case K::ScriptHash: {
            auto redeem = last_push(input.script_sig);
            if (!redeem) return fail(redeem.error());
            script.op(bitcoin::OP_HASH160).push(bitcoin::hash160(*redeem)).op(bitcoin::OP_EQUAL);
            return script;
        }
        case K::WitnessV0PubKeyHash: {
            auto key = last_witness_element(input.witness);
            if (!key) return fail(key.error());
            script.op(bitcoin::OP_0).push(bitcoin::hash160(*key));
            return script;
        }
        // This program is the 32-byte SHA-256 of the script, whereas the key hash and P2SH forms
        // use the 20-byte HASH160.
        case K::WitnessV0ScriptHash: {
            auto witness_script = last_witness_element(input.witness);
            if (!witness_script) return fail(witness_script.error());
            script.op(bitcoin::OP_0).push(bitcoin::sha256(*witness_script));
            return script;
        }
    }
    return script;
}

BitcoinNodeHash node(const bitcoin::Digest32& d) { return BitcoinNodeHash(d); }

bool is_bip30_leaf(const bitcoin::Digest32& d) {
    return std::find(kBip30UnspendableLeaves.begin(), kBip30UnspendableLeaves.end(), d) !=
           kBip30UnspendableLeaves.end();
}

}  // namespace

// The height and block hash are those of the block that created the output, also when the leaf is
// being rebuilt for a spend.
bitcoin::Digest32 get_leaf_hashes(const bitcoin::uint256& txid, bool is_coinbase, std::uint32_t vout,
                                  const bitcoin::TxOut& output, std::uint32_t height,
                                  const bitcoin::uint256& block_hash) {
    return LeafData{block_hash, {txid, vout}, header_code(height, is_coinbase), output}.leaf_hash();
}

// The outpoint comes from the input itself, so the compact leaf needs to supply just the header
// code, the amount and the script's kind. The caller must pass the hash of the creating block.
Result<LeafData, LeafErrorKind> reconstruct_leaf_data(const CompactLeafData& leaf, const bitcoin::TxIn& input,
                                                      const bitcoin::uint256& block_hash) {
    auto script = rebuild_script(leaf.spk_ty, input);
    if (!script) return fail(script.error());
    return LeafData{block_hash, input.prevout, leaf.header_code,
                    bitcoin::TxOut{static_cast<bitcoin::Amount>(leaf.amount), std::move(*script)}};
}

// The coinbase's null prevout is inserted as well; it names no real output and so excludes none.
OutPointSet get_input_outpoints(std::span<const bitcoin::Transaction> txs) {
    OutPointSet spent;
    for (const auto& tx : txs)
        for (const auto& in : tx.inputs) spent.insert(in.prevout);
    return spent;
}

// A script of exactly 10,000 bytes still counts as spendable, and so does an empty one, which must
// be ruled out before its first byte is read.
bool is_unspendable(const bitcoin::Script& script) {
    return script.size() > 10'000 || (!script.empty() && script[0] == bitcoin::OP_RETURN);
}

// The coinbases of these two blocks were later repeated with the same txid, which overwrote their
// outputs. The hash is compared along with the height so that another chain's block at the same
// height is not caught.
bool is_bip30_unspendable(const bitcoin::Block& block, std::uint32_t height) {
    static const auto k91722 = bitcoin::uint256::from_hex("00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e");
    static const auto k91812 = bitcoin::uint256::from_hex("00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f");
    if (height == 91722) return block.hash() == *k91722;
    if (height == 91812) return block.hash() == *k91812;
    return false;
}

namespace {

// Keeps the order of block.txdata, since apply_block pairs the two by index.
std::vector<bitcoin::uint256> txids_of(const bitcoin::Block& block) {
    std::vector<bitcoin::uint256> txids;
    txids.reserve(block.txdata.size());
    for (const auto& tx : block.txdata) txids.push_back(tx.txid());
    return txids;
}

Result<accumulator::Stump, BlockchainError> apply_block(const accumulator::Stump& acc, const bitcoin::Block& block,
                                                        std::uint32_t height, const accumulator::Proof& proof,
                                                        std::span<const bitcoin::uint256> txids,
                                                        std::span<const BitcoinNodeHash> deletions,
                                                        accumulator::ModifyScratch* scratch) {
    // Refuses a spend of a listed leaf before any of the block's outputs are hashed.
    for (const auto& d : deletions)
        if (is_bip30_leaf(d.bytes())) return fail(BlockValidationErrors(BlockValidationErrors::Kind::UnspendableUTXO));

    // An output spent within its own block never becomes a leaf, so it has to be kept out of the
    // additions.
    const OutPointSet spent_here = get_input_outpoints(block.txdata);
    const bitcoin::uint256 block_hash = block.hash();
    std::vector<BitcoinNodeHash> additions;
    // Additions follow transaction order, then output order. Leaf positions depend on that order,
    // so changing it would give different roots.
    for (std::size_t t = 0; t < block.txdata.size(); ++t) {
        const auto& tx = block.txdata[t];
        const bool coinbase = tx.is_coinbase();
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
            const auto& out = tx.outputs[vout];
            if (is_unspendable(out.script_pubkey) || spent_here.contains({txids[t], vout})) continue;
            additions.push_back(node(get_leaf_hashes(txids[t], coinbase, vout, out, height, block_hash)));
        }
    }

    // Stands in when the caller passes a null scratch.
    accumulator::ModifyScratch fresh;
    // The result is a new stump and `acc` is left as it was, so a caller can drop the update on
    // failure.
    auto next = acc.modify(additions, deletions, proof, scratch ? *scratch : fresh);
    if (!next) return fail(BlockchainError(next.error()));
    return std::move(*next);
}

}  // namespace

Result<accumulator::Stump, BlockchainError> update_acc(const accumulator::Stump& acc, const bitcoin::Block& block,
                                                       std::uint32_t height, const accumulator::Proof& proof,
                                                       std::span<const BitcoinNodeHash> deletions,
                                                       accumulator::ModifyScratch* scratch) {
    return apply_block(acc, block, height, proof, txids_of(block), deletions, scratch);
}

Result<accumulator::Stump, BlockchainError> update_acc(const accumulator::Stump& acc, const bitcoin::Block& block,
                                                       std::uint32_t height, const accumulator::Proof& proof,
                                                       const SpentUtxos& spent,
                                                       const BlockHashAtHeight& block_hash_at,
                                                       accumulator::ModifyScratch* scratch) {
    // Computed once here, for both the search for outputs created in this block and the additions.
    const std::vector<bitcoin::uint256> txids = txids_of(block);
    const std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> created(txids.begin(), txids.end());

    std::vector<BitcoinNodeHash> deletions;
    for (const auto& tx : block.txdata) {
        // A coinbase input spends no output; its null prevout would otherwise be reported as a
        // missing one.
        if (tx.is_coinbase()) continue;
        for (const auto& in : tx.inputs) {
            if (created.contains(in.prevout.txid)) continue;  // created and spent here: never a leaf
            const auto it = spent.find(in.prevout);
            if (it == spent.end()) return fail(BlockValidationErrors::utxo_not_found(in.prevout));
            const UtxoData& utxo = it->second;
            // The leaf was hashed with the creating block's hash, not this block's, so it is
            // looked up by the output's creation height.
            const auto creator = block_hash_at(utxo.creation_height);
            if (!creator) return fail(BlockchainError(BlockchainError::Kind::BlockNotPresent));
            deletions.push_back(node(get_leaf_hashes(in.prevout.txid, utxo.is_coinbase, in.prevout.vout, utxo.txout,
                                                     utxo.creation_height, *creator)));
        }
    }
    return apply_block(acc, block, height, proof, txids, deletions, scratch);
}

}  // namespace tarvenix::chain
