/*
 * Four small helpers built on the bitcoin library: naming service bits, hashing a script, and
 * reading a length under a limit together with the error that reports it. They share no state
 * apart from a constant name table. Callers of the bounded read get either a value no larger than
 * their maximum or an error they can turn into text.
 */
#include "common/common.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tarvenix::common {

namespace {

// The order of the entries is the order in which names are returned.
constexpr std::array<std::pair<std::uint64_t, const char*>, 9> kFlagNames = {{
    {service_flags::NETWORK, "NETWORK"},
    {service_flags::GETUTXO, "GETUTXO"},
    {service_flags::BLOOM, "BLOOM"},
    {service_flags::WITNESS, "WITNESS"},
    {service_flags::COMPACT_FILTERS, "COMPACT_FILTERS"},
    {service_flags::NETWORK_LIMITED, "NETWORK_LIMITED"},
    {service_flags::P2P_V2, "P2P_V2"},
    {service_flags::UTREEXO, "UTREEXO"},
    {service_flags::UTREEXO_ARCHIVE, "UTREEXO_ARCHIVE"},
}};

}  // namespace

// Bits without a table entry are dropped silently, so an unknown flag alone gives an empty list.
std::vector<std::string> service_flags_strings(std::uint64_t flags) {
    std::vector<std::string> names;
    for (const auto& [bit, name] : kFlagNames)
        if ((flags & bit) == bit) names.emplace_back(name);
    return names;
}

bitcoin::Digest32 get_spk_hash(const bitcoin::Script& script) {
    bitcoin::Digest32 digest = bitcoin::sha256(script.span());
    // The digest is reversed in place, so the result starts with the last byte of the SHA-256
    // output.
    std::reverse(digest.begin(), digest.end());
    return digest;
}

std::string BoundedLenError::to_string() const {
    if (kind == bitcoin::DecodeError::OversizedLength)
        return "allocation of oversized vector: requested " + std::to_string(requested) + ", maximum " +
               std::to_string(max);
    return bitcoin::to_string(kind);
}

Result<std::uint64_t, BoundedLenError> read_bounded_len(bitcoin::ByteReader& reader, std::uint64_t max) {
    const std::uint64_t value = reader.compact_size();
    // The reader is checked before the value is used, since a failed read yields no usable length.
    // The zeros are placeholders that to_string() leaves out for these kinds.
    if (!reader.ok()) return fail(BoundedLenError{reader.error(), 0, 0});
    if (value > max) return fail(BoundedLenError{bitcoin::DecodeError::OversizedLength, value, max});
    return value;
}

}  // namespace tarvenix::common
