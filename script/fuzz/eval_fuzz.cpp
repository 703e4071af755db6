// Fuzzes the interpreter itself under every sigversion and flag set, policy flags included;
// tapscript execution is out of the verify target's reach (it needs a valid commitment).
// Input layout: sigversion (1 byte), flags (4 bytes LE), stack item count (1 byte), then
// that many items of (length byte, bytes), then the script.
#include <cstddef>
#include <cstdint>

#include "script/interpreter.hpp"

using namespace tarvenix;
using namespace tarvenix::script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSpan in(data, size);
    if (in.size() < 6) return 0;
    const auto sigversion = static_cast<SigVersion>(in[0] % 4);
    std::uint32_t flags = 0;
    for (int i = 0; i < 4; ++i) flags |= static_cast<std::uint32_t>(in[1 + i]) << (8 * i);
    std::size_t items = in[5];
    in = in.subspan(6);
    Stack stack;
    while (items-- > 0 && !in.empty()) {
        const std::size_t n = in[0];
        if (in.size() - 1 < n) return 0;
        stack.emplace_back(in.begin() + 1, in.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        in = in.subspan(1 + n);
    }
    ExecutionData exec;
    exec.validation_weight_left = static_cast<std::int64_t>(size) + kValidationWeightOffset;
    ScriptError error = ScriptError::Ok;
    const SignatureChecker no_transaction;
    (void)eval_script(stack, in, flags, no_transaction, sigversion, exec, error);
    return 0;
}
