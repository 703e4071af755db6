// Arbitrary bytes as a script: its assembly text with and without signature-hash decoding,
// its template, and script -> address -> script where an address form exists.
#include "bitcoin/address.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/script_asm.hpp"
#include "bitcoin/standard.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan script(data, size);
    const std::string plain = script_to_asm(script, false);
    const std::string decoded = script_to_asm(script, true);

    ScriptIterator it(script);
    Instruction ins;
    while (it.next(ins)) {
    }
    // A truncated push ends both texts with the error marker, and only then.
    const bool marked = plain.ends_with("[error]");
    require(it.failed() == marked && decoded.ends_with("[error]") == marked);
    if (!script.empty() && script[0] == OP_RETURN) require(plain == decoded);

    (void)classify(script);
    for (const Network net : kAllNetworks) {
        auto address = encode_address(script, net);
        if (!address) continue;
        auto back = decode_address(*address, net);
        require(back.has_value());
        fuzz::require_same_bytes(back->bytes(), script);
    }
    return 0;
}
