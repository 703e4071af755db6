// Decodes arbitrary bytes as a block, a transaction and a merkle block. A decode that
// succeeds must re-encode to exactly its input (every accepted encoding is canonical), and
// a merkle block's extraction must not crash whatever the tree says.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bitcoin/block.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "bitcoin/merkle_block.hpp"
#include "bitcoin/transaction.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::bitcoin;

void require_same(const Bytes& encoded, ByteSpan input) {
    if (encoded.size() != input.size() || std::memcmp(encoded.data(), input.data(), input.size()) != 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    if (auto block = decode_block(input)) {
        require_same(block->serialize(), input);
        bool mutated = false;
        (void)block_merkle_root(*block, &mutated);
        (void)find_witness_commitment(*block);
        (void)block->weight();
    }
    if (auto tx = decode_transaction(input)) {
        require_same(tx->serialize(), input);
        // The streamed id and size against the built serialization.
        const Bytes base = tx->serialize(false);
        if (tx->txid() != sha256d(base) || tx->base_size() != base.size()) std::abort();
    }
    if (auto merkle_block = decode_merkle_block(input)) {
        require_same(merkle_block->serialize(), input);
        (void)merkle_block->extract_matches();
    }
    return 0;
}
