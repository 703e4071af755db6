// Arbitrary text as an address, a Bech32 string and Base58 data. Every accepted form is the
// canonical one: encoding the result again gives the text back (Bech32 in lower case).
#include "bitcoin/address.hpp"
#include "bitcoin/base58.hpp"
#include "bitcoin/bech32.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

namespace {
constexpr std::size_t kMaxBase58Bytes = 128;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::string lower = fuzz::lower_case(text);

    bool on_some_network = false;
    for (const Network net : kAllNetworks) {
        auto script = decode_address(text, net);
        if (!script) continue;
        on_some_network = true;
        auto again = encode_address(script->span(), net);
        require(again.has_value() && (*again == text || *again == lower));
    }
    require(decode_address_any_network(text).has_value() == on_some_network);

    if (auto decoded = bech32_decode(text)) {
        auto again = bech32_encode(decoded->hrp, decoded->values, decoded->variant);
        require(again.has_value() && *again == lower);
    }
    if (auto segwit = segwit_decode(text)) {
        auto again = segwit_encode(segwit->hrp, segwit->version, segwit->program);
        require(again.has_value() && *again == lower);
    }
    if (auto bytes = base58_decode(text, kMaxBase58Bytes)) require(base58_encode(*bytes) == text);
    if (auto payload = base58check_decode(text, kMaxBase58Bytes)) require(base58check_encode(*payload) == text);
    return 0;
}
