// Fuzzes the verification API with arbitrary transactions and scripts. Input layout:
// flags (4 bytes LE), script length (2 bytes LE), script, amount (8 bytes LE), transaction.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "script/kernel.hpp"

using namespace tarvenix;
using namespace tarvenix::script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSpan in(data, size);
    if (in.size() < 14) return 0;
    std::uint32_t raw_flags = 0;
    for (int i = 0; i < 4; ++i) raw_flags |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    const std::size_t spk_len = in[4] | (static_cast<std::size_t>(in[5]) << 8);
    in = in.subspan(6);
    if (in.size() < spk_len + 8) return 0;
    const ScriptPubkey spk = ScriptPubkey::from_bytes(in.first(spk_len));
    in = in.subspan(spk_len);
    std::uint64_t amount = 0;
    for (int i = 0; i < 8; ++i) amount |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    in = in.subspan(8);

    auto tx = KernelTransaction::from_bytes(in);
    if (!tx) return 0;
    const std::vector<TransactionOutput> spent(tx->count_inputs(),
                                               TransactionOutput(spk, static_cast<std::int64_t>(amount)));
    auto pre = PrecomputedTransactionData::create(*tx, spent);
    if (!pre) return 0;
    // The raw flags exercise the rejections; almost no raw value lies inside the supported
    // set, so the interpreter runs under the flags masked to it.
    std::uint32_t flags = raw_flags & kernel_flags::kAll;
    if (flags & kernel_flags::kWitness) flags |= kernel_flags::kP2sh;
    (void)verify_script(spk, static_cast<std::int64_t>(amount), *tx, &*pre, 0, raw_flags);
    // One index past the end exercises the index check.
    for (std::size_t i = 0; i <= tx->count_inputs(); ++i) {
        (void)verify_script(spk, static_cast<std::int64_t>(amount), *tx, &*pre, i, flags);
        (void)verify_script(spk, static_cast<std::int64_t>(amount), *tx, nullptr, i, flags & ~kernel_flags::kTaproot);
    }
    return 0;
}
