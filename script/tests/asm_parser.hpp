// Test-only parser of the script notation used by the reference test corpora: decimal
// numbers (pushed as script numbers), 0x-hex bytes inserted verbatim, 'quoted' strings
// pushed, and opcode names with or without the OP_ prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace tarvenix::script::testing {

std::optional<Bytes> parse_asm(std::string_view text);
// Flag names separated by commas ("P2SH,WITNESS"); "NONE" and "" give 0.
std::optional<std::uint32_t> parse_flags(std::string_view text);

}  // namespace tarvenix::script::testing
