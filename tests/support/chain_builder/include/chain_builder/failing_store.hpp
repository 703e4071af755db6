// A chain store over another with switchable failures of header reads, of the accumulator
// write and of the flush, for tests of what the chain state and its users do when the disk gives up.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "chain/pruned_utreexo/chainstore.hpp"

namespace tarvenix::testing {

// Owns the wrapped store and consults a flag anew at each call, so a test can let its setup
// succeed, raise a flag, and lower it again to go on with the same inner store. A call that fails
// here has not reached that store.
class FailingStore final : public chain::ChainStore {
public:
    explicit FailingStore(std::unique_ptr<chain::ChainStore> inner) : inner_(std::move(inner)) {}
    // Switched from any thread while the store is in use.
    std::atomic<bool> fail_roots = false;
    // Saves made before the failing flush have already been handed to the inner store; only the
    // flush itself is held back.
    std::atomic<bool> fail_flush = false;
    // Concerns get_header alone: the height, block hash and roots lookups still go through.
    std::atomic<bool> fail_header_reads = false;

    Result<std::optional<chain::BestChain>, chain::ChainstoreError> load_height() override {
        return inner_->load_height();
    }
    // Returns void, so no error could be reported here; it is forwarded whatever the flags say.
    void save_height(const chain::BestChain& best) override { inner_->save_height(best); }
    Result<std::optional<chain::DiskBlockHeader>, chain::ChainstoreError> get_header(
        const bitcoin::uint256& h) const override {
        // Fails before the lookup, so a stored and an unknown header look alike: the caller gets
        // an error, not an empty optional.
        if (fail_header_reads) return fail(chain::ChainstoreError::other("read error"));
        return inner_->get_header(h);
    }
    Result<void, chain::ChainstoreError> save_header(const chain::DiskBlockHeader& h) override {
        return inner_->save_header(h);
    }
    Result<std::optional<bitcoin::uint256>, chain::ChainstoreError> get_block_hash(std::uint32_t height) const override {
        return inner_->get_block_hash(height);
    }
    Result<void, chain::ChainstoreError> update_block_index(std::uint32_t height, const bitcoin::uint256& h) override {
        return inner_->update_block_index(height, h);
    }
    Result<std::optional<Bytes>, chain::ChainstoreError> load_roots_for_block(std::uint32_t height) const override {
        return inner_->load_roots_for_block(height);
    }
    Result<void, chain::ChainstoreError> save_roots_for_block(std::uint32_t height, ByteSpan acc) override {
        // The inner store never sees these bytes, so whatever it held for this height stays as it
        // was.
        if (fail_roots) return fail(chain::ChainstoreError::other("disk full"));
        return inner_->save_roots_for_block(height, acc);
    }
    Result<void, chain::ChainstoreError> flush() override {
        if (fail_flush) return fail(chain::ChainstoreError::other("disk full"));
        return inner_->flush();
    }
    chain::StoreMetadata get_metadata() const override { return inner_->get_metadata(); }
    Result<chain::StoreChecksums, chain::ChainstoreError> compute_checksums() const override {
        return inner_->compute_checksums();
    }
    std::vector<std::uint8_t> get_warnings() const override { return inner_->get_warnings(); }

private:
    std::unique_ptr<chain::ChainStore> inner_;
};

}  // namespace tarvenix::testing
