/*
 * Reads, writes, hashes and weighs block headers and blocks. A header has a fixed 80-byte form,
 * which hash() digests and check_proof_of_work() compares with the target unpacked from bits.
 * Block::read() takes the header, the transaction count and then the transactions, which share one
 * arena. The read functions return what they have even after a failed read, so the reader's state
 * must be checked before the result is used.
 */
#include "bitcoin/block.hpp"

#include <algorithm>

#include "bitcoin/hash.hpp"

namespace tarvenix::bitcoin {

namespace {
// The smallest transaction encoding: version, two empty lists and the lock time.
constexpr std::size_t kMinTransactionSize = 10;

// The first chunk of a block's arena: room for the scripts and witnesses (at most the bytes
// left) and for the lists of a usual block, so that one chunk mostly does.
std::size_t first_arena_chunk(std::size_t bytes_left) {
    constexpr std::size_t kMaxFirstChunk = 8 << 20;
    // For 1,000,000 bytes left this gives 1,500,256; from about 5.6 million bytes on, the cap
    // holds it at 8,388,864.
    return std::min(bytes_left + bytes_left / 2, kMaxFirstChunk) + 256;
}
}  // namespace

void BlockHeader::serialize(ByteWriter& w) const {
    w.i32(version);
    w.hash(prev_blockhash);
    w.hash(merkle_root);
    w.u32(time);
    w.u32(bits);
    w.u32(nonce);
}

std::array<std::uint8_t, BlockHeader::kSize> BlockHeader::serialize() const {
    // The array starts uninitialised, so the writes below must cover it all: 0-3, 4-35, 36-67 and
    // 68-79. Integers go out little-endian, and a change in order or width would change the block
    // hash.
    std::array<std::uint8_t, kSize> out;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, static_cast<std::uint32_t>(version));
    std::copy(prev_blockhash.bytes.begin(), prev_blockhash.bytes.end(), out.begin() + 4);
    std::copy(merkle_root.bytes.begin(), merkle_root.bytes.end(), out.begin() + 36);
    put32(68, time);
    put32(72, bits);
    put32(76, nonce);
    return out;
}

BlockHeader BlockHeader::read(ByteReader& r) {
    BlockHeader h;
    h.version = r.i32();
    h.prev_blockhash = r.hash();
    h.merkle_root = r.hash();
    h.time = r.u32();
    h.bits = r.u32();
    h.nonce = r.u32();
    return h;
}

uint256 BlockHeader::hash() const {
    const auto bytes = serialize();
    return sha256d(bytes);
}

std::optional<ArithU256> BlockHeader::target() const {
    bool negative = false, overflow = false;
    ArithU256 t = ArithU256::from_compact(bits, &negative, &overflow);
    // A target that is negative, too large or zero is reported as none, which makes work() zero
    // and check_proof_of_work() false.
    if (negative || overflow || t.is_zero()) return std::nullopt;
    return t;
}

ArithU256 BlockHeader::work() const {
    auto t = target();
    return t ? ArithU256::work_from_target(*t) : ArithU256();
}

bool BlockHeader::check_proof_of_work() const {
    auto t = target();
    // The hash is compared as a 256-bit number, and one equal to the target still passes.
    return t && ArithU256::from_uint256(hash()) <= *t;
}

void Block::serialize(ByteWriter& w, bool with_witness) const {
    header.serialize(w);
    w.compact_size(txdata.size());
    for (const auto& tx : txdata) tx.serialize(w, with_witness);
}

Bytes Block::serialize(bool with_witness) const { return serialize_to_bytes(*this, with_witness); }

Block Block::read(ByteReader& r) {
    Block b;
    b.header = BlockHeader::read(r);
    const std::uint64_t n = r.length(kMaxCompactSize, kMinTransactionSize);
    b.txdata.resize(n);
    if (n == 0) return b;
    const ArenaRef arena = Arena::create(first_arena_chunk(r.remaining()));
    for (auto& tx : b.txdata) {
        Transaction::read(r, tx, arena);
        // Stops at the first failed transaction; the entries after it stay as resize() made them,
        // so txdata still has n elements.
        if (!r.ok()) break;
    }
    return b;
}

std::size_t Block::weight() const {
    const std::size_t base = BlockHeader::kSize + compact_size_len(txdata.size());
    std::size_t w = base * kWitnessScaleFactor;
    for (const auto& tx : txdata) {
        // Without witness data the full serialisation is the base one: count it once.
        const std::size_t base_size = tx.base_size();
        // Base bytes count four times and witness bytes once: a base size of 200 with a total of
        // 300 gives 200 * 3 + 300 = 900, and 200 without a witness gives 800.
        w += base_size * (kWitnessScaleFactor - 1) + (tx.has_witness() ? tx.total_size() : base_size);
    }
    return w;
}

Result<BlockHeader, DecodeError> decode_header(ByteSpan bytes) {
    return decode_all<BlockHeader>(bytes, [](ByteReader& r) { return BlockHeader::read(r); });
}

Result<Block, DecodeError> decode_block(ByteSpan bytes) {
    return decode_all<Block>(bytes, [](ByteReader& r) { return Block::read(r); });
}

}  // namespace tarvenix::bitcoin
