// Opcode names as Bitcoin Core prints them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvenix::bitcoin {

// Core's GetOpName: "0" for OP_0, "-1" for OP_1NEGATE, "1".."16" for OP_1..OP_16, the
// current meaning for repurposed NOPs ("OP_CHECKLOCKTIMEVERIFY", "OP_CHECKSEQUENCEVERIFY"),
// "OP_UNKNOWN" for values that name no opcode.
std::string_view op_name(std::uint8_t opcode);

}  // namespace tarvenix::bitcoin
