// The chain store in flat files: four fixed-size memory-mapped files (main-chain headers,
// side-chain headers, a hash index and the metadata) and one appended file of accumulators.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "chain/pruned_utreexo/chainstore.hpp"

namespace tarvenix::chain {

struct FlatChainStoreConfig {
    explicit FlatChainStoreConfig(std::filesystem::path dir) : path(std::move(dir)) {}

    std::filesystem::path path;  // the store's directory ("chaindata")
    // Capacities of a new store, each rounded up to a power of two; an existing store keeps
    // the capacities its metadata records.
    std::uint64_t block_index_size = 10'000'000;  // index slots
    std::uint64_t headers_file_size = 10'000'000;  // main-chain records
    std::uint64_t fork_file_size = 10'000;          // side-chain records
    std::size_t cache_size = 10'000;                // headers kept in memory
    mode_t file_permission = 0666;                  // applied under the umask
};

class FlatChainStore final : public ChainStore {
public:
    // Opens the store in `config.path`, creating it when it has no metadata and migrating a
    // version 0 metadata file.
    static Result<std::unique_ptr<FlatChainStore>, ChainstoreError> open(const FlatChainStoreConfig& config);
    ~FlatChainStore() override;

    FlatChainStore(const FlatChainStore&) = delete;
    FlatChainStore& operator=(const FlatChainStore&) = delete;

    Result<std::optional<BestChain>, ChainstoreError> load_height() override;
    void save_height(const BestChain& best) override;
    Result<std::optional<DiskBlockHeader>, ChainstoreError> get_header(const bitcoin::uint256& hash) const override;
    Result<void, ChainstoreError> save_header(const DiskBlockHeader& header) override;
    Result<std::optional<bitcoin::uint256>, ChainstoreError> get_block_hash(std::uint32_t height) const override;
    Result<void, ChainstoreError> update_block_index(std::uint32_t height, const bitcoin::uint256& hash) override;
    Result<std::optional<Bytes>, ChainstoreError> load_roots_for_block(std::uint32_t height) const override;
    Result<void, ChainstoreError> save_roots_for_block(std::uint32_t height, ByteSpan accumulator) override;
    Result<void, ChainstoreError> flush() override;
    StoreMetadata get_metadata() const override;
    Result<StoreChecksums, ChainstoreError> compute_checksums() const override;
    std::vector<std::uint8_t> get_warnings() const override;

    // Index slot of a block hash before probing (Jenkins one-at-a-time from 0xffff).
    static std::uint32_t index_hash(const bitcoin::uint256& hash);

    struct Impl;

private:
    explicit FlatChainStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvenix::chain
