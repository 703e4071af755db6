// Arbitrary input as an extended public key (text and 78-byte forms) and as a derivation
// path. Accepted keys re-encode to their input and derive children that point back to them.
#include "bitcoin/bip32.hpp"
#include "fuzz_check.hpp"

using namespace tarvenix;
using namespace tarvenix::bitcoin;
using fuzz::require;

namespace {
void check_key(const ExtendedPubKey& key) {
    require(key.derive_child(key.child_number | kHardened).error() == Bip32Error::HardenedDerivation);
    auto child = key.derive_child(key.child_number & ~kHardened);
    if (!child) {
        require(child.error() == Bip32Error::InvalidChild || child.error() == Bip32Error::DepthOverflow);
        return;
    }
    require(child->depth == key.depth + 1 && child->parent_fingerprint == key.fingerprint());
    require(ExtendedPubKey::decode(child->encode()).has_value());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto key = ExtendedPubKey::parse(text)) {
        require(key->to_string() == text);
        check_key(*key);
    }
    if (auto key = ExtendedPubKey::decode(ByteSpan(data, size))) {
        fuzz::require_same_bytes(key->encode(), ByteSpan(data, size));
        check_key(*key);
    }
    if (auto path = DerivationPath::parse(text)) {
        auto again = DerivationPath::parse(path->to_string());
        require(again.has_value() && *again == *path);
    }
    return 0;
}
