// Arbitrary bytes as a transaction. An accepted encoding is canonical (it re-encodes to the
// input), and the streamed ids and sizes equal those of the built serializations.
#include "bitcoin/hash.hpp"
#include "bitcoin/transaction.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    auto tx = fuzz::decode_canonical(input, decode_transaction);
    if (!tx) return 0;
    const Bytes base = tx->serialize(false);
    require(tx->txid() == sha256d(base));
    require(tx->wtxid() == sha256d(input));
    require(tx->base_size() == base.size() && tx->total_size() == size);
    require(tx->weight() == base.size() * 3 + size);
    require(decode_transaction(base).has_value());
    return 0;
}
