// Arbitrary bytes as a header: exactly 80 bytes decode, both serializations give them back,
// and the target, work and proof-of-work checks agree with each other.
#include "bitcoin/block.hpp"
#include "bitcoin/hash.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    auto header = fuzz::decode_canonical(input, decode_header);
    require(header.has_value() == (size == BlockHeader::kSize));
    if (!header) return 0;
    ByteWriter w;
    header->serialize(w);
    fuzz::require_same_bytes(w.data(), input);
    require(header->hash() == sha256d(input));
    const auto target = header->target();
    require(target.has_value() != header->work().is_zero());
    if (header->check_proof_of_work()) require(ArithU256::from_uint256(header->hash()) <= *target);
    return 0;
}
