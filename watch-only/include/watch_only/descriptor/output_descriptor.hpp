// Output script descriptors over public keys: BIP380 keys and checksums, pk, pkh, sh, wpkh,
// wsh, multi, sortedmulti, addr, raw, tr with script trees, and BIP389 multipath steps.
// Private keys are refused, and no error text repeats a key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/bip32.hpp"
#include "bitcoin/script.hpp"

namespace tarvenix::watch_only::descriptor {

enum class Wildcard : std::uint8_t { None, Unhardened, Hardened };

// One key expression.
struct Key {
    // A plain key: 33 or 65 bytes, or 32 (x-only) inside tr().
    Bytes public_key;
    // An extended key with its steps; `paths` holds one step list per multipath alternative
    // (one list when the key has no multipath step).
    std::optional<bitcoin::ExtendedPubKey> xpub;
    std::vector<std::vector<std::uint32_t>> paths;
    Wildcard wildcard = Wildcard::None;
};

enum class Fragment : std::uint8_t { Pk, Pkh, Wpkh, Sh, Wsh, Multi, SortedMulti, Addr, Raw, Tr };

// A node of the taproot script tree: a leaf script or a pair of subtrees.
struct TapTree;

struct Node {
    Fragment fragment = Fragment::Raw;
    std::vector<Key> keys;
    int threshold = 0;        // multi, sortedmulti
    std::vector<Node> inner;  // the script inside sh() and wsh()
    bitcoin::Script script;   // addr(), raw()
    std::vector<TapTree> tree;  // tr(): empty or one tree
};

struct TapTree {
    std::vector<Node> leaf;         // one script, or empty for a branch
    std::vector<TapTree> branches;  // two subtrees, or empty for a leaf
};

class Descriptor {
public:
    // Checks the checksum when there is one and every rule of the descriptor's context.
    static Result<Descriptor, std::string> parse(std::string_view text);

    // Some key ends in a wildcard.
    bool is_ranged() const;
    // The number of multipath alternatives (1 without multipath steps).
    std::size_t path_count() const { return path_count_; }
    // The single-path descriptor of each alternative, in written order.
    std::vector<Descriptor> split() const;

    // The scripts of a single-path descriptor at indexes first, first + 1, ... (count of them,
    // unsigned 32-bit arithmetic); a non-ranged descriptor gives its one script, whatever the range.
    Result<std::vector<bitcoin::Script>, std::string> scripts(std::uint32_t first, std::uint32_t count) const;

    const Node& root() const { return root_; }

private:
    Node root_;
    std::size_t path_count_ = 1;
};

}  // namespace tarvenix::watch_only::descriptor
