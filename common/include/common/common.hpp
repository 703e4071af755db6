// Small helpers shared by every subsystem: service-flag names, the script hash of the wallet
// and the Electrum interface, and bounded length prefixes for message decoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::common {

// P2P service bits named by this node.
namespace service_flags {
inline constexpr std::uint64_t NETWORK = 1;
inline constexpr std::uint64_t GETUTXO = 2;
inline constexpr std::uint64_t BLOOM = 4;
inline constexpr std::uint64_t WITNESS = 8;
inline constexpr std::uint64_t COMPACT_FILTERS = 64;
inline constexpr std::uint64_t NETWORK_LIMITED = 1024;
inline constexpr std::uint64_t P2P_V2 = 2048;
inline constexpr std::uint64_t UTREEXO = 4096;
inline constexpr std::uint64_t UTREEXO_ARCHIVE = 8192;
}  // namespace service_flags

// Names of the known flags wholly contained in `flags`, in bit order.
std::vector<std::string> service_flags_strings(std::uint64_t flags);

// SHA-256 of the script with the digest bytes reversed (Electrum's script hash).
bitcoin::Digest32 get_spk_hash(const bitcoin::Script& script);

// Why a bounded length could not be read. `kind` is OversizedLength when the value was
// read but exceeds `max`; `requested` and `max` are meaningful only then.
struct BoundedLenError {
    bitcoin::DecodeError kind = bitcoin::DecodeError::UnexpectedEof;
    std::uint64_t requested = 0;
    std::uint64_t max = 0;

    std::string to_string() const;
    friend bool operator==(const BoundedLenError&, const BoundedLenError&) = default;
};

// One CompactSize no larger than `max`. A failed read leaves the reader failed.
Result<std::uint64_t, BoundedLenError> read_bounded_len(bitcoin::ByteReader& reader, std::uint64_t max);

}  // namespace tarvenix::common
