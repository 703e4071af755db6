// BIP158 basic block filters and their header chain, built here from the BIP's definitions
// (SipHash-2-4, Golomb-Rice coding with P = 19 and M = 784,931) so that the node's own
// filter code is checked against an independent builder.
#pragma once

#include <cstdint>
#include <span>

#include "bitcoin/block.hpp"

namespace tarvenix::bridge {

// SipHash-2-4 of `data` under the key (k0, k1).
std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, ByteSpan data);

// The basic filter of `block` whose inputs spend outputs with `spent` scripts: every output
// script and every spent script, except empty and OP_RETURN ones, deduplicated; the element
// count as a compact size, then the coded set.
Bytes basic_filter(const bitcoin::Block& block, std::span<const bitcoin::Script> spent);

// double SHA-256 of the filter, then of that hash followed by the previous header.
bitcoin::uint256 filter_hash(ByteSpan filter);
bitcoin::uint256 filter_header(ByteSpan filter, const bitcoin::uint256& previous);

}  // namespace tarvenix::bridge
