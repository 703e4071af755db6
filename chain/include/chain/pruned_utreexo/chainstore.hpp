// The storage interface beneath the chain state: headers with their validation state, one
// accumulator per validated block, the best-chain summary and a hash index.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/error.hpp"

namespace tarvenix::chain {

// A header with its validation state; states 0, 1, 3 and 4 carry a height.
class DiskBlockHeader {
public:
    enum class State : std::uint32_t {
        FullyValid = 0,    // header and block validated
        AssumedValid = 1,  // accepted under an assumed accumulator
        Orphan = 2,        // ancestry unknown
        HeadersOnly = 3,   // on the best chain, block not yet validated
        InFork = 4,        // on a side chain
        InvalidChain = 5,  // on an invalidated chain
    };

    static DiskBlockHeader fully_valid(const bitcoin::BlockHeader& h, std::uint32_t height) {
        return {State::FullyValid, h, height};
    }
    static DiskBlockHeader assumed_valid(const bitcoin::BlockHeader& h, std::uint32_t height) {
        return {State::AssumedValid, h, height};
    }
    static DiskBlockHeader orphan(const bitcoin::BlockHeader& h) { return {State::Orphan, h, 0}; }
    static DiskBlockHeader headers_only(const bitcoin::BlockHeader& h, std::uint32_t height) {
        return {State::HeadersOnly, h, height};
    }
    static DiskBlockHeader in_fork(const bitcoin::BlockHeader& h, std::uint32_t height) {
        return {State::InFork, h, height};
    }
    static DiskBlockHeader invalid_chain(const bitcoin::BlockHeader& h) { return {State::InvalidChain, h, 0}; }
    // For readers of stored records, which keep the hash beside the header.
    static DiskBlockHeader with_known_hash(State state, const bitcoin::BlockHeader& h, std::uint32_t height,
                                           const bitcoin::uint256& hash) {
        return DiskBlockHeader(state, h, carries_height(state) ? height : 0, hash);
    }

    static constexpr bool carries_height(State s) { return s != State::Orphan && s != State::InvalidChain; }

    State state() const { return state_; }
    const bitcoin::BlockHeader& header() const { return header_; }
    const bitcoin::uint256& block_hash() const { return hash_; }
    std::optional<std::uint32_t> height() const {
        return carries_height(state_) ? std::optional<std::uint32_t>(height_) : std::nullopt;
    }
    // The height, or OrphanOrInvalidBlock for states without one.
    Result<std::uint32_t, BlockchainError> try_height() const {
        if (!carries_height(state_)) return fail(BlockchainError(BlockchainError::Kind::OrphanOrInvalidBlock));
        return height_;
    }

    friend bool operator==(const DiskBlockHeader&, const DiskBlockHeader&) = default;

private:
    DiskBlockHeader(State s, const bitcoin::BlockHeader& h, std::uint32_t height)
        : DiskBlockHeader(s, h, carries_height(s) ? height : 0, h.hash()) {}
    DiskBlockHeader(State s, const bitcoin::BlockHeader& h, std::uint32_t height, const bitcoin::uint256& hash)
        : state_(s), height_(height), header_(h), hash_(hash) {}

    State state_;
    std::uint32_t height_;
    bitcoin::BlockHeader header_;
    bitcoin::uint256 hash_;
};

// The chain summary the chain state keeps and the store persists.
struct BestChain {
    bitcoin::uint256 best_block;
    std::uint32_t depth = 0;  // height of the best block
    bitcoin::uint256 validation_index;  // last fully validated block
    std::vector<bitcoin::uint256> alternative_tips;

    friend bool operator==(const BestChain&, const BestChain&) = default;
};

// Store warning codes, kept without repeats for the life of the process.
enum class StoreWarning : std::uint8_t { HeadersFull = 0, IndexFull = 1 };

// "Warning: header storage is full; new blocks cannot be stored." and the index's text.
std::string_view store_warning_text(std::uint8_t code);

struct StoreChecksums {
    std::uint64_t headers = 0;
    std::uint64_t index = 0;
    std::uint64_t fork = 0;
    friend bool operator==(const StoreChecksums&, const StoreChecksums&) = default;
};

// Everything the metadata file records.
struct StoreMetadata {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    bitcoin::uint256 best_block;
    std::uint32_t depth = 0;
    bitcoin::uint256 validation_index;
    std::uint32_t fork_count = 0;
    std::uint64_t headers_capacity = 0;
    std::uint64_t fork_capacity = 0;
    std::uint64_t index_count = 0;
    std::uint64_t index_capacity = 0;
    StoreChecksums checksums;

    friend bool operator==(const StoreMetadata&, const StoreMetadata&) = default;
};

class ChainStore {
public:
    virtual ~ChainStore() = default;

    // The persisted best chain; none until a best chain with a non-zero depth was flushed.
    virtual Result<std::optional<BestChain>, ChainstoreError> load_height() = 0;
    // Stages the best chain's block, depth and validation index for the next flush.
    virtual void save_height(const BestChain& best) = 0;

    virtual Result<std::optional<DiskBlockHeader>, ChainstoreError> get_header(const bitcoin::uint256& hash) const = 0;
    virtual Result<void, ChainstoreError> save_header(const DiskBlockHeader& header) = 0;
    virtual Result<std::optional<bitcoin::uint256>, ChainstoreError> get_block_hash(std::uint32_t height) const = 0;
    virtual Result<void, ChainstoreError> update_block_index(std::uint32_t height, const bitcoin::uint256& hash) = 0;

    virtual Result<std::optional<Bytes>, ChainstoreError> load_roots_for_block(std::uint32_t height) const = 0;
    virtual Result<void, ChainstoreError> save_roots_for_block(std::uint32_t height, ByteSpan accumulator) = 0;

    // Writes everything to disk; the staged best chain and fresh checksums go last.
    virtual Result<void, ChainstoreError> flush() = 0;

    virtual StoreMetadata get_metadata() const = 0;
    // Checksums of the current contents, to compare with those of the last flush.
    virtual Result<StoreChecksums, ChainstoreError> compute_checksums() const = 0;
    virtual std::vector<std::uint8_t> get_warnings() const = 0;
};

}  // namespace tarvenix::chain
