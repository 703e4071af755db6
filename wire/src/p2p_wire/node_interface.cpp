/*
 * Hashes a UserRequest so that it can key an unordered container. The payload hash, chosen by
 * overload for the request's kind, is mixed with the variant index.
 */
#include "wire/p2p_wire/node_interface.hpp"

#include <functional>

namespace tarvenix::wire {

namespace {

// Order matters: the seed is shifted and added before the xor, so swapping the two arguments
// generally gives another result.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Equal requests must hash equally, so an overload may use only fields that take part in equality.
// A kind without its own overload lands in the template and hashes to 0, which makes all its
// values collide.
struct PayloadHash {
    std::size_t operator()(const user_request::Block& r) const { return bitcoin::Uint256Hasher{}(r.hash); }
    std::size_t operator()(const user_request::UtreexoProof& r) const { return bitcoin::Uint256Hasher{}(r.hash); }
    std::size_t operator()(const user_request::GetTransaction& r) const { return bitcoin::Uint256Hasher{}(r.txid); }
    std::size_t operator()(const user_request::Add& r) const { return mix(std::hash<BitcoinSocketAddr>{}(r.address), r.v2_only); }
    std::size_t operator()(const user_request::Remove& r) const { return std::hash<BitcoinSocketAddr>{}(r.address); }
    std::size_t operator()(const user_request::Onetry& r) const {
        return mix(std::hash<BitcoinSocketAddr>{}(r.address), r.v2_only);
    }
    std::size_t operator()(const user_request::Disconnect& r) const {
        return std::hash<BitcoinSocketAddr>{}(r.address);
    }
    std::size_t operator()(const user_request::BroadcastTransaction& r) const {
        return bitcoin::Uint256Hasher{}(r.tx.txid());
    }
    std::size_t operator()(const user_request::FilterHeaders& r) const {
        return mix(bitcoin::Uint256Hasher{}(r.stop_hash), r.start_height);
    }
    // The payload-less kinds.
    template <class R>
    std::size_t operator()(const R&) const {
        return 0;
    }
};

}  // namespace

std::size_t UserRequestHash::operator()(const UserRequest& request) const noexcept {
    // The index separates kinds with the same payload: Remove and Disconnect for one address have
    // equal payload hashes but different indexes.
    return mix(request.index(), std::visit(PayloadHash{}, request));
}

}  // namespace tarvenix::wire
