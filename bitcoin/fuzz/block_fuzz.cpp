// Arbitrary bytes as a block: canonical when accepted, and the merkle and weight
// computations run on whatever it holds.
#include "bitcoin/block.hpp"
#include "bitcoin/merkle.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    auto block = fuzz::decode_canonical(input, decode_block);
    if (!block) return 0;
    bool mutated = false;
    const uint256 root = block_merkle_root(*block, &mutated);
    if (block->txdata.size() == 1) require(root == block->txdata[0].txid() && !mutated);
    (void)block_witness_merkle_root(*block);
    if (const auto commitment = find_witness_commitment(*block))
        require(commitment->output_index < block->txdata.front().outputs.size());
    require(block->weight() >= size);
    return 0;
}
