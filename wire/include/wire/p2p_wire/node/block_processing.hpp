// Held blocks connected in height order, and the policy that turns a failed block into
// actions on the block, its proof and the peers that sent them. Alike for the shared chain
// state and the back-fill's partial chain, which differ only in what `ChainAccess` says.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "chain/pruned_utreexo/udata.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

// What block connection and the error policy need of a chain beyond `NodeCore`'s reads.
class ChainAccess {
public:
    virtual ~ChainAccess() = default;
    virtual Result<chain::ConnectedBlock, chain::BlockchainError> connect_block(const bitcoin::Block& block,
                                                                                const accumulator::Proof& proof,
                                                                                common::SpentUtxos spent) = 0;
    virtual Result<std::uint32_t, chain::BlockchainError> get_mtp_by_height(std::uint32_t height) const = 0;
    virtual Result<bitcoin::uint256, chain::BlockchainError> get_block_hash(std::uint32_t height) const = 0;
    // Whether blocks can be marked invalid (the main chain) and the initial-download state moved.
    virtual bool is_main_chain() const = 0;
    // Failures are dropped: the policy acts on the block whether or not marking it worked.
    virtual void invalidate_block(const bitcoin::uint256& hash) = 0;
    virtual void update_ibd(chain::IbdState state) = 0;
    // Whether the block is connected on the main chain already (a late copy of it).
    virtual bool is_connected(const bitcoin::uint256& hash) const = 0;
};

template <class C>
class ChainAccessOf final : public ChainAccess {
public:
    explicit ChainAccessOf(std::shared_ptr<C> chain) : chain_(std::move(chain)) {}

    Result<chain::ConnectedBlock, chain::BlockchainError> connect_block(const bitcoin::Block& block,
                                                                        const accumulator::Proof& proof,
                                                                        common::SpentUtxos spent) override {
        return chain_->connect_block(block, proof, std::move(spent));
    }
    Result<std::uint32_t, chain::BlockchainError> get_mtp_by_height(std::uint32_t height) const override {
        return chain_->get_mtp_by_height(height);
    }
    Result<bitcoin::uint256, chain::BlockchainError> get_block_hash(std::uint32_t height) const override {
        return chain_->get_block_hash(height);
    }
    bool is_main_chain() const override { return std::is_same_v<C, chain::ChainState>; }
    void invalidate_block(const bitcoin::uint256& hash) override {
        if constexpr (std::is_same_v<C, chain::ChainState>) (void)chain_->invalidate_block(hash);
    }
    void update_ibd(chain::IbdState state) override {
        if constexpr (std::is_same_v<C, chain::ChainState>) chain_->update_ibd(state);
    }
    bool is_connected(const bitcoin::uint256& hash) const override {
        if constexpr (std::is_same_v<C, chain::ChainState>) {
            const auto height = chain_->get_block_height(hash);
            const auto validated = chain_->get_validation_index();
            if (!height || !*height || !validated || **height > *validated) return false;
            const auto on_main = chain_->get_block_hash(**height);
            return on_main && *on_main == hash;
        }
        return false;  // the back-fill's range is asked for once and never sent twice
    }

private:
    std::shared_ptr<C> chain_;
};

// The validation failure a chain error carries (as BlockValidation or TransactionError), if any.
const chain::BlockValidationErrors* validation_kind_of(const chain::BlockchainError& error);

// How the policy treats a failed block.
enum class BlockFault : std::uint8_t { None, Proof, InvalidBlock, OutOfOrder, BlockPeer };
BlockFault classify_block_error(const chain::BlockchainError& error, const bitcoin::Block& block);

// The outputs a block spends, rebuilt from its leaf data, with the leaf hashes to delete in
// input order. Inputs spending outputs of the same block take no leaf data.
struct SpentOutputs {
    common::SpentUtxos utxos;
    std::vector<accumulator::BitcoinNodeHash> del_hashes;
};
Result<SpentOutputs, chain::BlockchainError> rebuild_spent_outputs(const bitcoin::Block& block,
                                                                   std::span<const chain::CompactLeafData> leaf_data,
                                                                   const ChainAccess& chain);

// The block operations of one phase over one chain.
class BlockProcessor {
public:
    BlockProcessor(NodeCore& node, ChainAccess& chain) : node_(node), chain_(chain) {}

    // Connects the held blocks that are next in line, as many as are complete.
    Result<void, WireError> process_pending_blocks();
    Result<void, WireError> handle_process_block_error(const chain::BlockchainError& error,
                                                       std::shared_ptr<const bitcoin::Block> block, PeerId block_peer,
                                                       PeerId proof_peer);
    Result<void, WireError> handle_block_error(const chain::BlockchainError& error,
                                               std::shared_ptr<const bitcoin::Block> block, PeerId block_peer,
                                               bool keep, PeerId proof_peer, bool invalidate);
    // (whether the block's sender is at fault, that peer)
    std::pair<bool, PeerId> blame_block_peer_for_block_error(chain::BlockValidationErrors::Kind kind, PeerId peer,
                                                             const bitcoin::uint256& hash, bool invalidate);
    Result<void, WireError> enforce_block_structure_check(const bitcoin::Block& block, PeerId peer, bool invalidate);
    // A block from `peer`: removed from the requests, checked for structure, then given to
    // the users waiting for it or else held (its proof asked for when it spends anything).
    // Nobody asked for it: the sender's ban score rises.
    Result<void, WireError> handle_block(PeerId peer, bitcoin::Block block);
    // A proof from `peer`: given to users waiting for it and attached to its held block; a
    // proof nobody waits for raises the sender's ban score.
    void handle_proof(PeerId peer, UtreexoProof proof);
    // Asks for the proof of every held block that has none and none outstanding; the first
    // failure ends the pass.
    void request_missing_proofs();
    // Asks a fast NETWORK peer other than `sender` for the block; that peer.
    Result<PeerId, WireError> request_block_elsewhere(const bitcoin::uint256& hash, PeerId sender);
    // Asks a fast UTREEXO peer for a held block's proof.
    Result<void, WireError> request_proof(const bitcoin::uint256& hash);

private:
    NodeCore& node_;
    ChainAccess& chain_;
};

// The number of whole seconds in `d`, as the phases' periods are compared.
inline std::int64_t whole_seconds(rt::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The chain error a failed structure check stands for.
chain::BlockchainError structure_error(chain::BlockExtError error);

}  // namespace tarvenix::wire::node
