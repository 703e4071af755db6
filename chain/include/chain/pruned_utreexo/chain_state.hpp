// The validated chain: the accumulator of the last fully validated block, the best header
// chain, the chain parameters, the store, the block subscribers and the initial-download
// state, all behind one reader-writer lock. Headers are accepted here (proof of work,
// difficulty, timestamps, versions, best chain and reorganisations) and blocks connected
// (accumulator update, consensus checks, view update, flush rule, subscribers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "accumulator/proof.hpp"
#include "accumulator/stump.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/chainstore.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "common/spsc.hpp"

namespace tarvenix::chain {

// The initial-block-download state; only the node engine moves it on.
struct IbdState {
    enum class Tag : std::uint32_t { SelectingChain = 0, SwiftSyncing = 1, SyncingBlocks = 2, Synced = 3 };
    Tag tag = Tag::SelectingChain;
    std::uint32_t processed_blocks = 0;  // SwiftSyncing only
    std::uint32_t stop_height = 0;       // SwiftSyncing only

    static IbdState swift_syncing(std::uint32_t processed, std::uint32_t stop) {
        return {Tag::SwiftSyncing, processed, stop};
    }
    bool is_in_ibd() const { return tag != Tag::Synced; }
    friend bool operator==(const IbdState&, const IbdState&) = default;
};

// What connect_block did. A failed flush leaves the block connected in memory (and told to
// the subscribers); it is not a fault of the block.
struct ConnectedBlock {
    std::uint32_t height = 0;
    std::optional<BlockchainError> flush_error;
};

class PartialChainState;

class BlockchainInterface {
public:
    virtual ~BlockchainInterface() = default;
    virtual std::uint32_t get_height() const = 0;
    virtual std::pair<std::uint32_t, bitcoin::uint256> get_best_block() const = 0;
    // The main-chain block at a height; BlockNotPresent above the best height.
    virtual Result<bitcoin::uint256, BlockchainError> get_block_hash(std::uint32_t height) const = 0;
    virtual Result<bitcoin::BlockHeader, BlockchainError> get_block_header(const bitcoin::uint256& hash) const = 0;
    virtual Result<std::optional<std::uint32_t>, BlockchainError> get_block_height(
        const bitcoin::uint256& hash) const = 0;
    virtual Result<std::uint32_t, BlockchainError> get_validation_index() const = 0;
    // Exact work of the chain ending at the block.
    virtual Result<bitcoin::ArithU256, BlockchainError> get_work(const bitcoin::uint256& hash) const = 0;
    virtual bool is_in_ibd() const = 0;
    virtual std::vector<std::uint8_t> get_warnings() const = 0;
    virtual std::vector<bitcoin::uint256> get_block_locator() const = 0;
    virtual Result<std::uint32_t, BlockchainError> get_mtp_by_height(std::uint32_t height) const = 0;
};

class UpdatableChainstate {
public:
    virtual ~UpdatableChainstate() = default;
    virtual void update_ibd(IbdState state) = 0;
    virtual Result<void, BlockchainError> flush() = 0;
    // Connects the block on top of the validation index. `spent` holds every output the block
    // spends from earlier blocks; the leaves the proof deletes are derived from it.
    virtual Result<ConnectedBlock, BlockchainError> connect_block(const bitcoin::Block& block,
                                                                  const accumulator::Proof& proof,
                                                                  common::SpentUtxos spent) = 0;
    virtual Result<void, BlockchainError> accept_header(const bitcoin::BlockHeader& header) = 0;
    virtual Result<void, BlockchainError> invalidate_block(const bitcoin::uint256& hash) = 0;
};

class ChainState final : public BlockchainInterface, public UpdatableChainstate {
public:
    // Seconds since the Unix epoch; headers more than two hours ahead of it are refused.
    using Clock = std::function<std::int64_t()>;

    struct Options {
        bitcoin::Network network = bitcoin::Network::Bitcoin;
        AssumeValidArg assume_valid = AssumeValidArg::hardcoded();
        Clock clock;  // the system clock when empty
    };

    // A new chain state on a store that holds no best chain: the genesis block alone. The
    // error text starts "Error while saving genesis" or "Error updating index".
    static Result<std::shared_ptr<ChainState>, std::string> create(std::unique_ptr<ChainStore> store,
                                                                   Options options);
    // The same on parameters other than the network's own (e.g. an easier proof-of-work limit).
    static Result<std::shared_ptr<ChainState>, std::string> create(std::unique_ptr<ChainStore> store,
                                                                   Options options, ChainParams params);
    // The chain state a store holds, rebuilt from its header records when the last run did
    // not end with a flush. ChainNotInitialized when the store holds no best chain.
    static Result<std::shared_ptr<ChainState>, BlockchainError> load(std::unique_ptr<ChainStore> store,
                                                                     Options options);

    ChainState(const ChainState&) = delete;
    ChainState& operator=(const ChainState&) = delete;
    ~ChainState() override;

    // BlockchainInterface
    std::uint32_t get_height() const override;
    std::pair<std::uint32_t, bitcoin::uint256> get_best_block() const override;
    Result<bitcoin::uint256, BlockchainError> get_block_hash(std::uint32_t height) const override;
    Result<bitcoin::BlockHeader, BlockchainError> get_block_header(const bitcoin::uint256& hash) const override;
    Result<std::optional<std::uint32_t>, BlockchainError> get_block_height(const bitcoin::uint256& hash) const override;
    Result<std::uint32_t, BlockchainError> get_validation_index() const override;
    Result<bitcoin::ArithU256, BlockchainError> get_work(const bitcoin::uint256& hash) const override;
    bool is_in_ibd() const override;
    std::vector<std::uint8_t> get_warnings() const override;
    std::vector<bitcoin::uint256> get_block_locator() const override;
    Result<std::uint32_t, BlockchainError> get_mtp_by_height(std::uint32_t height) const override;

    // UpdatableChainstate
    void update_ibd(IbdState state) override;
    Result<void, BlockchainError> flush() override;
    Result<ConnectedBlock, BlockchainError> connect_block(const bitcoin::Block& block, const accumulator::Proof& proof,
                                                          common::SpentUtxos spent) override;
    Result<void, BlockchainError> accept_header(const bitcoin::BlockHeader& header) override;
    Result<void, BlockchainError> invalidate_block(const bitcoin::uint256& hash) override;
    // Makes the stored side-chain header `tip` the best tip whatever its work: the move off a
    // branch found invalid without its blocks, which the work rule alone would not make.
    Result<void, BlockchainError> reorg(const bitcoin::BlockHeader& tip);

    // Further reads.
    Result<DiskBlockHeader, BlockchainError> get_disk_block_header(const bitcoin::uint256& hash) const;
    Result<DiskBlockHeader, BlockchainError> get_header_by_height(std::uint32_t height) const;
    Result<std::optional<accumulator::Stump>, BlockchainError> get_roots_for_block(std::uint32_t height);
    // The first main-chain header met walking from the header's block to its parents.
    Result<DiskBlockHeader, BlockchainError> find_fork_point(const bitcoin::BlockHeader& header) const;
    // Headers between the header and the genesis block, by walking parents.
    Result<std::uint32_t, BlockchainError> get_chain_depth(const bitcoin::BlockHeader& header) const;
    // Median of the timestamps of the header and up to 10 ancestors.
    Result<std::uint32_t, BlockchainError> median_time_past(const bitcoin::BlockHeader& header) const;
    ChainParams chain_params() const;
    std::optional<bitcoin::uint256> assume_valid() const;
    accumulator::Stump acc() const;
    BestChain best_chain() const;
    // What the store's metadata file records (counts for the size the store takes on disk).
    StoreMetadata store_metadata() const;
    IbdState ibd_state() const;

    // Saves a header through the store without touching the index or the best chain.
    Result<void, BlockchainError> update_header(const DiskBlockHeader& header);
    void subscribe(std::shared_ptr<common::BlockConsumer> consumer);
    // Where connect_block checks the scripts of a block's transactions from now on; none (the
    // start) checks them one after the other on the calling thread.
    void set_script_runner(ParallelRunner runner);

    // The main chain's headers from the genesis block to `final_height`, to validate the blocks
    // above `initial_height` from `acc`, the accumulator after the block there. BlockNotPresent
    // when the main chain does not reach `final_height`; BadValidationIndex when
    // `initial_height` is above it.
    Result<PartialChainState, BlockchainError> get_partial_chain(std::uint32_t initial_height,
                                                                 std::uint32_t final_height,
                                                                 accumulator::Stump acc) const;
    // Takes `acc` as the accumulator after block `hash` and the main chain up to it as valid:
    // its ancestors become AssumedValid, the block FullyValid and the validation index. False,
    // changing nothing, when the block is not on the main chain.
    Result<bool, BlockchainError> mark_chain_as_assumed(const accumulator::Stump& acc, const bitcoin::uint256& hash);

    struct Inner;

private:
    explicit ChainState(std::unique_ptr<Inner> inner);
    mutable std::shared_mutex lock_;
    std::unique_ptr<Inner> inner_;
};

// Compact bits of the first block of a difficulty period on a retargeting network: the target
// of `base_bits` scaled by the time the previous period took, from its first block's time to
// its last block's, that time held within a factor of four of the target timespan, and capped
// at the proof-of-work limit.
std::uint32_t calculate_next_work_required(const ConsensusParams& params, std::uint32_t base_bits,
                                           std::int64_t first_block_time, std::int64_t last_block_time);

// Reads of a header given the chain state.
struct HeaderExt {
    static Result<std::uint32_t, BlockchainError> get_height(const bitcoin::BlockHeader& h, const ChainState& chain);
    static Result<bitcoin::ArithU256, BlockchainError> calculate_chain_work(const bitcoin::BlockHeader& h,
                                                                           const ChainState& chain);
    static Result<std::uint32_t, BlockchainError> calculate_median_time_past(const bitcoin::BlockHeader& h,
                                                                             const ChainState& chain);
    // "1d00ffff"
    static std::string get_bits_hex(const bitcoin::BlockHeader& h);
    // The expanded target, 64 lowercase digits, most significant first.
    static std::string get_target_hex(const bitcoin::BlockHeader& h);
};

struct WorkExt {
    static std::string to_string_hex(const bitcoin::ArithU256& work);
};

}  // namespace tarvenix::chain
