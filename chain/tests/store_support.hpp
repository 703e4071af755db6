// Helpers shared by the chain store tests: scratch directories and synthetic headers.
#pragma once

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"

namespace tarvenix::chain::test {

// A scratch directory; the store goes in its "chaindata".
class TempDir : public tarvenix::testing::TempDir {
public:
    std::filesystem::path store() const { return path() / "chaindata"; }
};

// Small capacities keep the sparse files and their checksums cheap.
inline FlatChainStoreConfig small_config(const std::filesystem::path& dir) {
    FlatChainStoreConfig c(dir);
    c.block_index_size = 256;
    c.headers_file_size = 64;
    c.fork_file_size = 16;
    c.cache_size = 8;
    return c;
}

// A distinct header per (seed, height), linked to `prev`.
inline bitcoin::BlockHeader make_header(std::uint32_t seed, const bitcoin::uint256& prev = {}) {
    bitcoin::BlockHeader h;
    h.version = 0x20000000;
    h.prev_blockhash = prev;
    h.merkle_root.bytes[0] = static_cast<std::uint8_t>(seed);
    h.merkle_root.bytes[1] = static_cast<std::uint8_t>(seed >> 8);
    h.merkle_root.bytes[2] = static_cast<std::uint8_t>(seed >> 16);
    h.time = 1'600'000'000 + seed;
    h.bits = 0x207fffff;
    h.nonce = seed * 7919;
    return h;
}

}  // namespace tarvenix::chain::test
