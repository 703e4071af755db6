// Block headers and blocks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/serialize.hpp"
#include "bitcoin/transaction.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::bitcoin {

struct BlockHeader {
    std::int32_t version = 0;
    uint256 prev_blockhash;
    uint256 merkle_root;
    std::uint32_t time = 0;
    std::uint32_t bits = 0;
    std::uint32_t nonce = 0;

    static constexpr std::size_t kSize = 80;

    void serialize(ByteWriter& w) const;
    std::array<std::uint8_t, kSize> serialize() const;
    static BlockHeader read(ByteReader& r);

    uint256 hash() const;
    // Target from the compact bits; nullopt when the bits encode a negative, zero or
    // overflowing target.
    std::optional<ArithU256> target() const;
    // Work of the header: 2^256 / (target + 1); zero for an invalid target.
    ArithU256 work() const;
    // Whether the hash meets the header's own target.
    bool check_proof_of_work() const;

    friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
    BlockHeader header;
    std::vector<Transaction> txdata;

    void serialize(ByteWriter& w, bool with_witness = true) const;
    Bytes serialize(bool with_witness = true) const;
    static Block read(ByteReader& r);

    uint256 hash() const { return header.hash(); }
    std::size_t weight() const;

    friend bool operator==(const Block&, const Block&) = default;
};

Result<BlockHeader, DecodeError> decode_header(ByteSpan bytes);
Result<Block, DecodeError> decode_block(ByteSpan bytes);

}  // namespace tarvenix::bitcoin
