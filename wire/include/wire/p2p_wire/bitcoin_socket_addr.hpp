// Peer endpoints: a BIP155 (addrv2) address and a TCP port, with their text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/network.hpp"

namespace tarvenix::wire {

using IpAddress = boost::asio::ip::address;

// The seedable random source of ids and random choices in the peer layer.
using Rng = std::mt19937_64;

// BIP155 network ids.
enum class AddrKind : std::uint8_t { Ipv4 = 1, Ipv6 = 2, TorV2 = 3, TorV3 = 4, I2p = 5, Cjdns = 6, Unknown = 0 };

// One addrv2 address. Known kinds always hold their BIP155 length; an unknown network id
// keeps the id and its bytes as received.
class AddrV2 {
public:
    static AddrV2 ipv4(const std::array<std::uint8_t, 4>& b);
    static AddrV2 ipv6(const std::array<std::uint8_t, 16>& b);
    static AddrV2 tor_v2(const std::array<std::uint8_t, 10>& b);
    static AddrV2 tor_v3(const std::array<std::uint8_t, 32>& key);
    static AddrV2 i2p(const std::array<std::uint8_t, 32>& b);
    static AddrV2 cjdns(const std::array<std::uint8_t, 16>& b);
    // From a network id and its bytes as BIP155 encodes them; nullopt when a known id comes
    // with the wrong length.
    static std::optional<AddrV2> from_bip155(std::uint8_t network_id, Bytes bytes);
    // IPv4 as IPv4; IPv6 as CJDNS when the first byte is 0xFC, else as IPv6.
    static AddrV2 from_ip(const IpAddress& ip);

    AddrKind kind() const;
    std::uint8_t network_id() const { return network_id_; }
    ByteSpan bytes() const { return bytes_; }
    // The IP address of an IPv4, IPv6 or CJDNS address.
    std::optional<IpAddress> ip() const;

    bool operator==(const AddrV2&) const = default;

private:
    AddrV2(std::uint8_t id, Bytes b) : network_id_(id), bytes_(std::move(b)) {}
    std::uint8_t network_id_;
    Bytes bytes_;
};

struct BitcoinSocketAddr {
    AddrV2 address;
    std::uint16_t port = 0;

    // "1.2.3.4:8333", "[2001:db8::1]:8333", "<name>.onion:8333", hex for Tor v2 and I2P,
    // "unknown:8333".
    std::string to_string() const;

    bool operator==(const BitcoinSocketAddr&) const = default;
};

enum class BitcoinSocketAddrError : std::uint8_t {
    InvalidPort = 0,
    InvalidAddress = 1,
    TrailingColon = 2,
    InvalidDNSName = 3,
    NoAssociatedAddress = 4,
    MissingPort = 5,
};

// The kind name, which is also its only text form.
std::string_view debug(BitcoinSocketAddrError e);

std::uint16_t default_p2p_port(bitcoin::Network network);

Result<std::uint16_t, BitcoinSocketAddrError> parse_port_if_present(std::optional<std::string_view> port,
                                                                     std::optional<bitcoin::Network> network);

// Resolves a host name into all its IPv4 and IPv6 addresses; nullopt when the lookup failed.
using HostResolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host)>;

// The system resolver (getaddrinfo).
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host);

// Reads a peer address as users write it. Host names go to `resolve`, and one of the answers
// is chosen uniformly with `rng`.
Result<BitcoinSocketAddr, BitcoinSocketAddrError> parse_address(std::string_view text,
                                                                std::optional<bitcoin::Network> network,
                                                                const HostResolver& resolve, Rng& rng);
// The same with the system resolver and a freshly seeded random source.
Result<BitcoinSocketAddr, BitcoinSocketAddrError> parse_address(std::string_view text,
                                                                std::optional<bitcoin::Network> network);

}  // namespace tarvenix::wire

template <>
struct std::hash<tarvenix::wire::AddrV2> {
    std::size_t operator()(const tarvenix::wire::AddrV2& a) const noexcept;
};

template <>
struct std::hash<tarvenix::wire::BitcoinSocketAddr> {
    std::size_t operator()(const tarvenix::wire::BitcoinSocketAddr& a) const noexcept;
};
