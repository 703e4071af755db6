// Arbitrary bytes as a merkle block: canonical when accepted, and extracting the matches
// never trusts the tree's own counts.
#include "bitcoin/merkle_block.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    auto merkle_block = fuzz::decode_canonical(input, decode_merkle_block);
    if (!merkle_block) return 0;
    if (auto matches = merkle_block->tree.extract_matches()) {
        require(matches->matches.size() <= merkle_block->tree.hashes().size());
        for (const auto& m : matches->matches) require(m.index < merkle_block->tree.transaction_count());
    }
    return 0;
}
