// Shared pieces of the store tests: a scratch directory, a chain of made-up block hashes and
// small synthetic filters.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>


#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "bitcoin/hash.hpp"
#include "compact_filters/bip158.hpp"
#include "compact_filters/flat_filters_store.hpp"

namespace tarvenix::compact_filters::testing {

class StoreTest : public ::testing::Test {
protected:

    std::filesystem::path file() const { return dir_.path() / "cfilters"; }
    std::filesystem::path index() const { return FlatFiltersStore::index_path(file()); }

    FlatFiltersStore open_store() const {
        auto s = FlatFiltersStore::open(file());
        EXPECT_TRUE(s) << (s ? "" : debug(s.error()));
        if (!s) std::abort();
        return std::move(*s);
    }

    Bytes read_file(const std::filesystem::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    tarvenix::testing::TempDir dir_;
};

// Block hashes of a made-up chain: known for heights below `tip`.
struct FakeChain {
    std::uint32_t tip = 0;

    static bitcoin::uint256 hash_at(std::uint32_t height) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8),
                                   static_cast<std::uint8_t>(height >> 16), static_cast<std::uint8_t>(height >> 24)};
        return bitcoin::sha256d(b);
    }
    std::optional<bitcoin::uint256> get_block_hash(std::uint32_t height) const {
        if (height >= tip) return std::nullopt;
        return hash_at(height);
    }
};

// A script that only the filter of `height` holds, and one that every filter holds.
inline Bytes own_script(std::uint32_t height) {
    return {0x00, 0x14, static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8),
            static_cast<std::uint8_t>(height >> 16), 0xab};
}
inline const Bytes& shared_script() {
    static const Bytes s{0x51, 0x20, 0xcc};
    return s;
}

// The filter of a made-up block: its own script and the shared one.
inline Bytes synthetic_filter(std::uint32_t height) {
    const Bytes own = own_script(height);
    const ByteSpan elements[] = {own, shared_script()};
    return encode_filter(FilterKey::for_block(FakeChain::hash_at(height)), elements);
}

}  // namespace tarvenix::compact_filters::testing
