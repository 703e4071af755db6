// The output-descriptor checksum of BIP380: eight characters that follow a descriptor after
// a '#'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvenix::bitcoin {

// The checksum of `descriptor` (the text before any '#'); nullopt when the text holds a
// character outside the descriptor character set.
std::optional<std::string> descriptor_checksum(std::string_view descriptor);

// `descriptor`, "#" and its checksum; nullopt as above.
std::optional<std::string> add_descriptor_checksum(std::string_view descriptor);

}  // namespace tarvenix::bitcoin
