// Loading of the block vectors shared by several tests: the bzip2-compressed record files
// and the raw single-block file.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/testing/vectors.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::bitcoin::testing {

inline ByteSpan as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Decompresses a vector file with the bzip2 tool; nullopt (with the reason) when the tool
// is missing or fails.
inline std::optional<Bytes> bunzip_vector(const std::string& name, std::string& why) {
    std::string path = (tarvenix::testing::vectors_dir() / name).string();
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "bzip2 -dc < " + quoted + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        why = "cannot start bzip2";
        return std::nullopt;
    }
    Bytes out;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.insert(out.end(), chunk, chunk + n);
    if (pclose(pipe) != 0 || out.empty()) {
        why = "bzip2 -dc failed on " + name + " (is bzip2 installed?)";
        return std::nullopt;
    }
    return out;
}

// Splits `magic u32le || length u32le || block` records; nullopt on a malformed record.
inline std::optional<std::vector<Bytes>> split_block_records(ByteSpan data, std::uint32_t magic) {
    std::vector<Bytes> blocks;
    ByteReader r(data);
    while (r.ok() && !r.at_end()) {
        if (r.u32() != magic) return std::nullopt;
        const ByteSpan block = r.take(r.u32());
        if (!r.ok()) return std::nullopt;
        blocks.emplace_back(block.begin(), block.end());
    }
    return blocks;
}

inline constexpr std::uint32_t kMainnetMagic = 0xd9b4bef9;  // f9beb4d9 on the wire

// Loads the mainnet blocks 1..255 of btcd's test data into `var`, or skips with the reason.
#define TVX_LOAD_MAINNET_BLOCKS_OR_SKIP(var)                                                          \
    std::vector<Bytes> var;                                                                           \
    do {                                                                                              \
        TVX_LOAD_VECTOR_OR_SKIP(tvx_compressed_, "btcd/blocks1-256.bz2");                             \
        std::string tvx_why_;                                                                         \
        auto tvx_raw_ = ::tarvenix::bitcoin::testing::bunzip_vector("btcd/blocks1-256.bz2", tvx_why_); \
        if (!tvx_raw_) TVX_SKIP_OR_FAIL(tvx_why_);                                                    \
        auto tvx_blocks_ = ::tarvenix::bitcoin::testing::split_block_records(                         \
            *tvx_raw_, ::tarvenix::bitcoin::testing::kMainnetMagic);                                  \
        ASSERT_TRUE(tvx_blocks_) << "malformed record in btcd/blocks1-256.bz2";                       \
        var = std::move(*tvx_blocks_);                                                                \
    } while (0)

}  // namespace tarvenix::bitcoin::testing
