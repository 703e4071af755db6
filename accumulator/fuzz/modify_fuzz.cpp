// Runs modify and verify with arbitrary proofs on an arbitrary accumulator. Neither may
// crash; a successful update must count every addition and hold the root-count invariant.
//
// Input: a mode byte; the accumulator (odd mode: its stored form, so leaf counts up to
// 2^63 - 1; even mode: a u16 count of known leaves added to the empty one); then a u8 count
// of targets, each a u64 position; u8 deletion hashes; u16 proof hashes; u8 additions.
// A hash is a tag byte: 0 Empty, 1 Placeholder, 2 the known leaf of a u16 index, 3 the root
// of a full tree of known leaves (u8 row, at most 10, and u16 index in that row), otherwise
// 32 bytes follow. Known leaves and their trees let the fuzzer write honest proofs.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "accumulator/stump.hpp"

using namespace tarvenix;
using namespace tarvenix::accumulator;

namespace {

BitcoinNodeHash known_leaf(std::uint16_t index) {
    BitcoinNodeHash::Bytes32 b{};
    b[0] = static_cast<std::uint8_t>(index);
    b[1] = static_cast<std::uint8_t>(index >> 8);
    b[31] = 1;
    return BitcoinNodeHash(b);
}

class HashReader {
public:
    explicit HashReader(bitcoin::ByteReader& in) : in_(in) {}

    std::vector<BitcoinNodeHash> list(std::size_t count) {
        std::vector<BitcoinNodeHash> out;
        for (std::size_t i = 0; i < count && in_.ok(); ++i) out.push_back(next());
        return out;
    }

private:
    BitcoinNodeHash next() {
        switch (in_.u8()) {
            case 0: return BitcoinNodeHash::empty();
            case 1: return BitcoinNodeHash::placeholder();
            case 2: return known_leaf(in_.u16());
            case 3: {
                const unsigned row = in_.u8() % 11;
                return known_tree(row, in_.u16());
            }
            default: {
                BitcoinNodeHash::Bytes32 b;
                in_.read_into(b.data(), b.size());
                return BitcoinNodeHash(b);
            }
        }
    }

    // The root of the full tree over the known leaves index * 2^row to (index + 1) * 2^row - 1
    // (leaf indices taken modulo 2^16).
    BitcoinNodeHash known_tree(unsigned row, std::uint64_t index) {
        if (row == 0) return known_leaf(static_cast<std::uint16_t>(index));
        const auto [it, added] = trees_.try_emplace({row, index});
        if (added) it->second = parent_hash(known_tree(row - 1, 2 * index), known_tree(row - 1, 2 * index + 1));
        return it->second;
    }

    bitcoin::ByteReader& in_;
    std::map<std::pair<unsigned, std::uint64_t>, BitcoinNodeHash> trees_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bitcoin::ByteReader in(ByteSpan(data, size));
    Stump stump;
    if (in.u8() & 1) {
        auto stored = Stump::deserialize(in);
        if (!stored) return 0;
        stump = std::move(*stored);
    } else {
        std::vector<BitcoinNodeHash> leaves(in.u16() % 1024);
        for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i] = known_leaf(static_cast<std::uint16_t>(i));
        auto grown = stump.modify(leaves, {}, {});
        if (!grown) std::abort();
        stump = std::move(*grown);
    }

    Proof proof;
    const std::size_t target_count = in.u8();
    for (std::size_t i = 0; i < target_count && in.ok(); ++i) proof.targets.push_back(in.u64());
    HashReader hashes(in);
    const std::vector<BitcoinNodeHash> del_hashes = hashes.list(in.u8());
    proof.hashes = hashes.list(in.u16());
    const std::vector<BitcoinNodeHash> additions = hashes.list(in.u8());

    const auto after = stump.modify(additions, del_hashes, proof);
    (void)stump.verify(proof, del_hashes);
    if (after && (after->leaves != stump.leaves + additions.size() ||
                  after->roots.size() != static_cast<std::size_t>(std::popcount(after->leaves)))) {
        std::abort();
    }
    return 0;
}
