// Reads arbitrary bytes as a stored Stump. A read that succeeds must hold the root-count
// invariant and write back exactly the bytes it consumed (the stored form is canonical).
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "accumulator/stump.hpp"

using namespace tarvenix;
using namespace tarvenix::accumulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bitcoin::ByteReader in(ByteSpan(data, size));
    const auto stump = Stump::deserialize(in);
    if (!stump) return 0;
    if ((stump->leaves >> 63) != 0 || stump->roots.size() != static_cast<std::size_t>(std::popcount(stump->leaves))) {
        std::abort();
    }
    bitcoin::ByteWriter out;
    stump->serialize(out);
    if (out.size() != in.position() || std::memcmp(out.data().data(), data, out.size()) != 0) std::abort();
    return 0;
}
