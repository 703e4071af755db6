// Connecting held blocks in height order, and the block error policy.
#include "wire/p2p_wire/node/block_processing.hpp"

#include <unordered_map>

#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"

namespace tarvenix::wire::node {

namespace {

using BK = chain::BlockValidationErrors::Kind;
using CK = chain::BlockchainError::Kind;

// BIP68: a relative lock counted in time, on a transaction that enables relative locks.
bool has_time_lock(const bitcoin::Transaction& tx, const bitcoin::TxIn& input) {
    // Bit 31 switches the relative lock off and bit 22 makes it count time rather than blocks. In
    // a version 2 transaction, sequence 0x00400001 is a time lock, while 0x80400001 and 0x00000001
    // are not.
    constexpr std::uint32_t kDisable = 1u << 31;
    constexpr std::uint32_t kTimeType = 1u << 22;
    return tx.version >= 2 && (input.sequence & kDisable) == 0 && (input.sequence & kTimeType) != 0;
}

}  // namespace

// Gives null for kinds that carry no validation error, so callers must narrow the kind before
// dereferencing. The pointer refers to data reached through the error and must not outlive it.
const chain::BlockValidationErrors* validation_kind_of(const chain::BlockchainError& error) {
    if (error.kind() == CK::BlockValidation) return &error.validation();
    if (error.kind() == CK::TransactionError) return &error.transaction().error;
    return nullptr;
}

chain::BlockchainError structure_error(chain::BlockExtError error) {
    return chain::BlockchainError(chain::to_validation_error(error));
}

// Decides who or what is at fault, which then drives banning, retrying and invalidating. The first
// switch leaves only the two kinds for which validation_kind_of is non-null, which is why its
// result is dereferenced unchecked.
BlockFault classify_block_error(const chain::BlockchainError& error, const bitcoin::Block& block) {
    switch (error.kind()) {
        case CK::UtreexoLeaf:
        case CK::InvalidUtreexoProof:
        case CK::AccumulatorError: return BlockFault::Proof;
        case CK::BlockValidation:
        case CK::TransactionError: break;
        default: return BlockFault::None;
    }
    const chain::BlockValidationErrors& kind = *validation_kind_of(error);
    switch (kind.kind()) {
        case BK::InvalidUtreexoProof: return BlockFault::Proof;
        // Spent outputs are rebuilt from the leaf data, so a missing one may be the proof's fault.
        // The block is blamed only if its own transactions show that the input is invalid.
        case BK::UtxoNotFound:
            return chain::BlockExt::is_invalid_missing_input(block.txdata, kind.outpoint()) ? BlockFault::InvalidBlock
                                                                                           : BlockFault::Proof;
        case BK::BlockDoesntExtendTip:
        case BK::BlockExtendsAnOrphanChain: return BlockFault::OutOfOrder;
        // The transactions do not match what the block commits to, so this copy is bad while
        // another peer may hold a good one under the same hash.
        case BK::BadMerkleRoot:
        case BK::BadWitnessCommitment: return BlockFault::BlockPeer;
        default: return BlockFault::InvalidBlock;
    }
}

// Matches leaf data to inputs purely by order: each input that spends an output from outside the
// block takes the next leaf. Skipping one input too many or too few would pair every later input
// with the wrong leaf.
Result<SpentOutputs, chain::BlockchainError> rebuild_spent_outputs(const bitcoin::Block& block,
                                                                   std::span<const chain::CompactLeafData> leaf_data,
                                                                   const ChainAccess& chain) {
    // Maps each txid in the block to its output count. If a transaction here has 2 outputs, an
    // input spending its output 1 needs no leaf, but one naming output 2 still takes one.
    std::unordered_map<bitcoin::uint256, std::size_t, bitcoin::Uint256Hasher> created;
    for (const bitcoin::Transaction& tx : block.txdata) created.emplace(tx.txid(), tx.outputs.size());

    SpentOutputs out;
    std::size_t next = 0;
    // Starts at 1 because the coinbase spends no earlier output.
    for (std::size_t t = 1; t < block.txdata.size(); ++t) {
        const bitcoin::Transaction& tx = block.txdata[t];
        for (std::size_t vin = 0; vin < tx.inputs.size(); ++vin) {
            const bitcoin::TxIn& input = tx.inputs[vin];
            const auto here = created.find(input.prevout.txid);
            if (here != created.end() && input.prevout.vout < here->second) continue;
            // Running out of leaves is not an error here; the output is simply left out of
            // out.utxos for the connecting step.
            if (next == leaf_data.size()) continue;
            const chain::CompactLeafData& leaf = leaf_data[next++];
            const auto leaf_error = [&](chain::LeafErrorKind kind) {
                return chain::BlockchainError(chain::UtreexoLeafError{kind, tx.txid(), leaf, vin});
            };
            const std::uint32_t height = leaf.creation_height();
            // Besides rejecting the genesis block, whose outputs cannot be spent, this keeps
            // height - 1 below from wrapping around.
            if (height == 0) return fail(leaf_error({chain::LeafErrorKind::Kind::GenesisCreationHeight}));
            TVX_TRY(created_in, chain.get_block_hash(height));
            auto rebuilt = chain::reconstruct_leaf_data(leaf, input, created_in);
            if (!rebuilt) return fail(leaf_error(rebuilt.error()));
            std::uint32_t creation_time = 0;
            if (has_time_lock(tx, input)) {
                // BIP68 measures time locks from the median time past of the block before the one
                // that created the output. An output created at height 500 uses height 499; inputs
                // without a time lock skip the lookup and keep 0.
                TVX_TRY(mtp, chain.get_mtp_by_height(height - 1));
                creation_time = mtp;
            }
            out.del_hashes.emplace_back(rebuilt->leaf_hash());
            out.utxos.insert_or_assign(input.prevout,
                                       common::UtxoData{rebuilt->utxo, rebuilt->is_coinbase(), height, creation_time});
        }
    }
    return out;
}

// Connects held blocks one height at a time, reading the validation index afresh on each pass.
// With 100 validated, a best height of 103 and proven blocks held for 101 and 103, it connects 101
// and stops at 102, leaving 103 held. Reaching the best height or a block without its proof also
// ends it with success.
Result<void, WireError> BlockProcessor::process_pending_blocks() {
    for (;;) {
        const std::uint32_t best = node_.best_height();
        TVX_TRY(validated, node_.validation_index());
        if (best < validated + 1) return {};
        TVX_TRY(hash, node_.block_hash_at(validated + 1));
        auto held = node_.blocks.find(hash);
        if (held == node_.blocks.end() || !held->second.udata) return {};

        const rt::SteadyTime started = node_.now();
        // The entry is taken out before connecting, so the error handler can put the block back
        // under the same hash without its failed proof. From here on the entry owns the data that
        // leaf_data and proof refer to.
        InflightBlock entry = std::move(held->second);
        node_.blocks.erase(held);
        auto& [leaf_data, proof] = *entry.udata;
        // The lambda lets the TVX_TRY macros return a BlockchainError to this point, where it can
        // be handled, instead of leaving the whole method.
        auto connected = [&]() -> Result<void, chain::BlockchainError> {
            TVX_TRY(spent, rebuild_spent_outputs(*entry.block, leaf_data, chain_));
            TVX_TRY_VOID(chain_.connect_block(*entry.block, proof, std::move(spent.utxos)));
            return {};
        }();
        if (!connected) {
            // A handler error, such as a banned peer, ends the loop. Otherwise the next pass looks
            // at the chain again, since the handler may have changed it.
            TVX_TRY_VOID(handle_process_block_error(connected.error(), entry.block, entry.peer, entry.proof_peer));
            continue;
        }
        node_.last_tip_update = node_.now();
        node_.block_sync_avg.add(std::chrono::duration<double>(node_.now() - started).count());
    }
}

Result<void, WireError> BlockProcessor::handle_process_block_error(const chain::BlockchainError& error,
                                                                   std::shared_ptr<const bitcoin::Block> block,
                                                                   PeerId block_peer, PeerId proof_peer) {
    return handle_block_error(error, std::move(block), block_peer, true, proof_peer, true);
}

// With keep set, a proof fault puts the block back and bans the peer that sent the proof, not the
// block. With invalidate set, a block that breaks the rules may be marked invalid in the chain.
// Success means that no peer was punished, not that the block was good.
Result<void, WireError> BlockProcessor::handle_block_error(const chain::BlockchainError& error,
                                                           std::shared_ptr<const bitcoin::Block> block,
                                                           PeerId block_peer, bool keep, PeerId proof_peer,
                                                           bool invalidate) {
    const BlockFault fault = classify_block_error(error, *block);
    if (fault == BlockFault::None) return {};
    // Taken before the block pointer is moved away below.
    const bitcoin::uint256 hash = block->hash();
    if (keep && fault == BlockFault::Proof) {
        node_.blocks.insert_or_assign(hash, InflightBlock::create(std::move(block), block_peer));
        TVX_TRY_VOID(node_.disconnect_and_ban(proof_peer));
        return fail(WireError(WireError::Kind::PeerMisbehaving));
    }
    // A proof fault can come from an error without a validation kind, where validation_kind_of
    // gives null, so the kind is supplied directly.
    const chain::BlockValidationErrors::Kind kind =
        fault == BlockFault::Proof ? BK::InvalidUtreexoProof : validation_kind_of(error)->kind();
    const auto [blame, peer] = blame_block_peer_for_block_error(kind, block_peer, hash, invalidate);
    if (!blame) return {};
    TVX_TRY_VOID(node_.disconnect_and_ban(peer));
    return fail(WireError(WireError::Kind::PeerMisbehaving));
}

std::pair<bool, PeerId> BlockProcessor::blame_block_peer_for_block_error(chain::BlockValidationErrors::Kind kind,
                                                                         PeerId peer, const bitcoin::uint256& hash,
                                                                         bool invalidate) {
    switch (kind) {
        case BK::BlockDoesntExtendTip:
        case BK::BlockExtendsAnOrphanChain: {
            // Moves the request position back to the last validated block, so that the blocks
            // after it can be asked for again; 0 is used if the index cannot be read.
            const auto validated = node_.validation_index();
            node_.last_block_request = validated ? *validated : 0;
            return {false, peer};
        }
        case BK::InvalidUtreexoProof: return {false, peer};
        case BK::BadMerkleRoot:
        case BK::BadWitnessCommitment: return {true, peer};
        default:
            // The remaining kinds break the rules in the block itself, so the hash is rejected
            // rather than the peer. Only a main chain is told to invalidate it.
            if (invalidate && chain_.is_main_chain()) chain_.invalidate_block(hash);
            return {false, peer};
    }
}

// Fails only when the sending peer is to blame or banning it fails. Other structure errors still
// return success, after blame_block_peer_for_block_error has applied their side effects.
Result<void, WireError> BlockProcessor::enforce_block_structure_check(const bitcoin::Block& block, PeerId peer,
                                                                      bool invalidate) {
    const auto checked = chain::BlockExt::check_block_structure(block);
    if (checked) return {};
    const auto kind = chain::to_validation_error(checked.error()).kind();
    const auto [blame, at_fault] = blame_block_peer_for_block_error(kind, peer, block.hash(), invalidate);
    if (!blame) return {};
    TVX_TRY_VOID(node_.disconnect_and_ban(at_fault));
    return fail(WireError(WireError::Kind::PeerMisbehaving));
}

// Asks for proofs of held blocks that have neither proof data nor a request under way, so repeated
// calls do not send duplicates. The first failed request ends the round, and the rest wait for a
// later call.
void BlockProcessor::request_missing_proofs() {
    std::vector<bitcoin::uint256> unproven;
    for (const auto& [hash, held] : node_.blocks)
        if (!held.udata && !node_.inflight.contains(InflightRequests::utreexo_proof(hash))) unproven.push_back(hash);
    for (const bitcoin::uint256& hash : unproven)
        if (!request_proof(hash)) return;
}

Result<void, WireError> BlockProcessor::request_proof(const bitcoin::uint256& hash) {
    TVX_TRY(peer, node_.send_to_fast_peer(node_request::GetBlockProof{hash, {}, {}}, service_flags::UTREEXO));
    // Recorded only once the request has been sent, so a failed send leaves the hash free for
    // request_missing_proofs.
    node_.inflight.insert_or_assign(InflightRequests::utreexo_proof(hash), InflightEntry{peer, node_.now()});
    return {};
}

Result<void, WireError> BlockProcessor::handle_block(PeerId peer, bitcoin::Block block) {
    const bitcoin::uint256 hash = block.hash();
    // Erasing both closes the request and tells whether there was one. A block wanted neither by
    // sync nor by a user only raises the sender's ban score.
    const bool requested = node_.inflight.erase(InflightRequests::blocks(hash)) > 0;
    const bool for_user = node_.inflight_user_requests.contains(UserRequest{user_request::Block{hash}});
    if (!requested && !for_user) return node_.increase_banscore(peer);
    auto shared = std::make_shared<const bitcoin::Block>(std::move(block));
    if (const auto checked = chain::BlockExt::check_block_structure(*shared); !checked) {
        // The block is not kept, so the proof peer argument goes unused. A block fetched for a
        // user must not invalidate anything in the chain.
        auto handled = handle_block_error(structure_error(checked.error()), shared, peer, false, peer, !for_user);
        // A partial chain takes a block that breaks the rules as proof that its assumed range
        // is invalid, which ends the process: a copy failing its structure check is never
        // given to it, only asked again of another peer.
        if (!chain_.is_main_chain() && !for_user) {
            (void)request_block_elsewhere(hash, peer);
            return handled;
        }
        if (!handled) {
            if (!for_user) return handled;
            const UserRequest key{user_request::Block{hash}};
            auto asked = request_block_elsewhere(hash, peer);
            // With no other peer to ask, the user gets an empty answer instead of waiting on.
            if (!asked) {
                node_.answer_user_block(hash, std::nullopt);
                return handled;
            }
            // The user's request stays open and now follows the new peer, with its clock started
            // again.
            auto& waiting = node_.inflight_user_requests.at(key);
            waiting.peer = *asked;
            waiting.sent = node_.now();
            return {};
        }
    }
    if (for_user) {
        node_.answer_user_block(hash, *shared);
        return {};
    }
    // A block holding only its coinbase spends nothing, so there is nothing to prove.
    const bool needs_proof = shared->txdata.size() > 1;
    node_.blocks.insert_or_assign(hash, InflightBlock::create(std::move(shared), peer));
    // The block is stored first, so if this request fails it stays held and request_missing_proofs
    // can try again.
    if (needs_proof) TVX_TRY_VOID(request_proof(hash));
    return {};
}

// The sender is passed as a one-element exclusion list, so the same peer is not asked for the
// block it just got wrong.
Result<PeerId, WireError> BlockProcessor::request_block_elsewhere(const bitcoin::uint256& hash, PeerId sender) {
    TVX_TRY(asked, node_.send_to_fast_peer_inner(node_request::GetBlock{{hash}, false}, service_flags::NETWORK,
                                                 std::span(&sender, 1)));
    node_.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{asked, node_.now()});
    return asked;
}

// Attaches a proof to its held block and remembers who sent it, so that peer can be blamed if
// connecting fails. Nothing is connected here; that is left to process_pending_blocks. A proof
// that serves neither a user request nor a held block raises the sender's ban score.
void BlockProcessor::handle_proof(PeerId peer, UtreexoProof proof) {
    node_.inflight.erase(InflightRequests::utreexo_proof(proof.block_hash));
    // Must come before the proof's fields are moved out below, as the user's answer needs them
    // whole.
    const bool for_user = node_.answer_user_proof(proof);
    auto held = node_.blocks.find(proof.block_hash);
    if (held == node_.blocks.end()) {
        if (!for_user) (void)node_.increase_banscore(peer);
        return;
    }
    held->second.add_utreexo_data(std::move(proof.leaf_data),
                                  accumulator::Proof{std::move(proof.targets), std::move(proof.hashes)}, peer);
}

}  // namespace tarvenix::wire::node
