// Checks shared by the fuzz targets: a broken property aborts, which libFuzzer reports
// with the input that caused it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace tarvenix::bitcoin::fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

template <class Container>
void require_same_bytes(const Container& encoded, ByteSpan input) {
    require(encoded.size() == input.size() &&
            (input.empty() || std::memcmp(encoded.data(), input.data(), input.size()) == 0));
}

// Decodes `input`; an accepted value must re-encode to exactly the input (every accepted
// encoding is the canonical one).
template <class Decode>
auto decode_canonical(ByteSpan input, Decode decode) {
    auto value = decode(input);
    if (value) require_same_bytes(value->serialize(), input);
    return value;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tarvenix::bitcoin::fuzz
