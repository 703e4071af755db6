/*
 * Parses address text into a network address with a port, converts such addresses to and from
 * BIP155 ids, Boost IP values and text, and hashes them. parse_address chooses a parser by the
 * shape of the text: brackets, an .onion name, empty text, a dotted IPv4 address, and last a host
 * name, which goes to the resolver. These paths take their port from parse_port_if_present, which
 * falls back to the network's default. bip155_length is the shared size table behind from_bip155
 * and kind, and through kind it also steers ip and to_string.
 */
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "wire/p2p_wire/onion.hpp"

namespace tarvenix::wire {
namespace {

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// b must hold at least N bytes, since copy_n doesn't look at its length. The callers choose N by
// address kind, matching the sizes in bip155_length.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(ByteSpan b) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin(), N, out.begin());
    return out;
}

// Address size in bytes for each known network id. Zero marks an unknown id, and from_bip155 and
// kind both rely on that, so a new id has to be added here and to AddrKind together.
std::size_t bip155_length(std::uint8_t id) {
    switch (id) {
        case 1: return 4;
        case 2: return 16;
        case 3: return 10;
        case 4: return 32;
        case 5: return 32;
        case 6: return 16;
        default: return 0;
    }
}

// Pieces of the text split at every ':'.
struct Split {
    std::string_view host;
    // An empty optional means there was no ':' and a default port may apply. "host:" gives an
    // empty view instead, which is refused as InvalidPort.
    std::optional<std::string_view> port;
    bool trailing = false;  // a third piece
};

// "a:1:2" gives host "a", port "1" and trailing true; "a:1:" sets trailing as well. The views
// point into text, so the result must not outlive it.
Split split_colon(std::string_view text) {
    Split s;
    const auto first = text.find(':');
    s.host = text.substr(0, first);
    if (first == std::string_view::npos) return s;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    s.port = rest.substr(0, second);
    s.trailing = second != std::string_view::npos;
    return s;
}

// Exactly four decimal octets, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view host) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= host.size() || host[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // At most three digits are taken, so value can't pass 999. For "1234.0.0.1" the loop stops
        // before the 4, and the next round fails because it expects a '.'.
        while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(host[pos] - '0');
            ++pos;
        }
        const std::size_t len = pos - start;
        // "0" passes, while "01", an empty octet and 256 are refused.
        if (len == 0 || value > 255 || (len > 1 && host[start] == '0')) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != host.size()) return std::nullopt;
    return out;
}

std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text) {
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(std::string(text), ec);
    // AddrV2 keeps only the 16 address bytes, so a non-zero scope id would be lost; such addresses
    // are refused instead.
    if (ec || v6.scope_id() != 0) return std::nullopt;
    return v6;
}

bool is_hex_digit(char c) { return hex_digit(c) >= 0; }

using AddrResult = Result<BitcoinSocketAddr, BitcoinSocketAddrError>;

AddrResult parse_bracketed(std::string_view text, std::optional<bitcoin::Network> network) {
    const auto brackets = std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == ']'; });
    const auto close = text.find(']');
    // The caller has seen a leading '[', so two brackets with a ']' among them means exactly one
    // of each.
    if (brackets != 2 || close == std::string_view::npos) return fail(BitcoinSocketAddrError::InvalidAddress);
    // The test covers the port part too: "[::1]:80z" fails here as InvalidAddress, while
    // "[::1]:80a" passes, 'a' being a hex digit, and ends as InvalidPort.
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return is_hex_digit(c) || c == '.' || c == ':' || c == '[' || c == ']'; }))
        return fail(BitcoinSocketAddrError::InvalidAddress);
    std::string host;
    for (char c : text.substr(0, close + 1))
        if (c != '[' && c != ']') host.push_back(c);
    const auto v6 = parse_ipv6(host);
    if (!v6) return fail(BitcoinSocketAddrError::InvalidAddress);

    const auto rest = text.substr(close + 1);
    // Stays empty only when nothing follows the ']'. "[::1]:" yields an empty string, which is an
    // InvalidPort and not the default port. The view passed on below points into this string.
    std::optional<std::string> port_text;
    if (!rest.empty()) {
        port_text.emplace();
        for (char c : rest)
            if (c != ':') port_text->push_back(c);
    }
    auto port = parse_port_if_present(port_text ? std::optional<std::string_view>(*port_text) : std::nullopt, network);
    if (!port) return fail(port.error());
    return BitcoinSocketAddr{AddrV2::from_ip(*v6), *port};
}

// The port is checked before the host, so "x.onion:99999" reports InvalidPort whatever the label
// holds.
AddrResult parse_onion(std::string_view text, std::optional<bitcoin::Network> network) {
    const auto split = split_colon(text);
    if (split.trailing) return fail(BitcoinSocketAddrError::TrailingColon);
    auto port = parse_port_if_present(split.port, network);
    if (!port) return fail(port.error());

    static constexpr std::string_view kSuffix = ".onion";
    // Text with .onion in another place, such as "a.onion.com", stops here and is not handed to
    // the resolver.
    if (!split.host.ends_with(kSuffix)) return fail(BitcoinSocketAddrError::InvalidAddress);
    std::string label;
    for (std::size_t i = 0; i < split.host.size();) {
        if (split.host.substr(i).starts_with(kSuffix)) {
            i += kSuffix.size();
        } else {
            label.push_back(split.host[i++]);
        }
    }
    const auto onion = decode_onion_v3_label(label);
    if (!onion) return fail(BitcoinSocketAddrError::InvalidAddress);
    return BitcoinSocketAddr{AddrV2::tor_v3(onion->key), *port};
}

// Port and characters are checked before resolve is called, so text that fails those checks causes
// no lookup.
AddrResult parse_host_name(std::string_view text, std::optional<bitcoin::Network> network,
                           const HostResolver& resolve, Rng& rng) {
    const auto split = split_colon(text);
    if (split.trailing) return fail(BitcoinSocketAddrError::TrailingColon);
    auto port = parse_port_if_present(split.port, network);
    if (!port) return fail(port.error());
    const bool valid_chars = std::all_of(split.host.begin(), split.host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
    if (!valid_chars) return fail(BitcoinSocketAddrError::InvalidDNSName);
    const auto answers = resolve(std::string(split.host));
    if (!answers) return fail(BitcoinSocketAddrError::InvalidDNSName);
    if (answers->empty()) return fail(BitcoinSocketAddrError::NoAssociatedAddress);
    // answers must not be empty here, or size() - 1 would wrap to the largest size_t. Both ends of
    // the range are inclusive.
    std::uniform_int_distribution<std::size_t> pick(0, answers->size() - 1);
    const IpAddress& ip = (*answers)[pick(rng)];
    const AddrV2 addr = ip.is_v4() ? AddrV2::ipv4(ip.to_v4().to_bytes()) : AddrV2::ipv6(ip.to_v6().to_bytes());
    return BitcoinSocketAddr{addr, *port};
}

}  // namespace

AddrV2 AddrV2::ipv4(const std::array<std::uint8_t, 4>& b) { return {1, to_bytes(b)}; }
AddrV2 AddrV2::ipv6(const std::array<std::uint8_t, 16>& b) { return {2, to_bytes(b)}; }
AddrV2 AddrV2::tor_v2(const std::array<std::uint8_t, 10>& b) { return {3, to_bytes(b)}; }
AddrV2 AddrV2::tor_v3(const std::array<std::uint8_t, 32>& key) { return {4, to_bytes(key)}; }
AddrV2 AddrV2::i2p(const std::array<std::uint8_t, 32>& b) { return {5, to_bytes(b)}; }
AddrV2 AddrV2::cjdns(const std::array<std::uint8_t, 16>& b) { return {6, to_bytes(b)}; }

// A known id needs its exact length: id 4 with 31 bytes gives nullopt. An unknown id is kept with
// bytes of any length, and kind reports it as Unknown.
std::optional<AddrV2> AddrV2::from_bip155(std::uint8_t network_id, Bytes bytes) {
    const std::size_t want = bip155_length(network_id);
    if (want != 0 && bytes.size() != want) return std::nullopt;
    return AddrV2(network_id, std::move(bytes));
}

AddrV2 AddrV2::from_ip(const IpAddress& ip) {
    if (ip.is_v4()) return ipv4(ip.to_v4().to_bytes());
    const auto b = ip.to_v6().to_bytes();
    // cjdns addresses are IPv6 addresses in fc00::/8, so the first byte decides: fc00::1 gets id 6
    // and fd00::1 gets id 2.
    return b[0] == 0xFC ? cjdns(b) : ipv6(b);
}

// The cast relies on AddrKind's values being equal to the BIP155 ids; ids outside 1 to 6 don't
// reach it.
AddrKind AddrV2::kind() const {
    return bip155_length(network_id_) == 0 ? AddrKind::Unknown : static_cast<AddrKind>(network_id_);
}

std::optional<IpAddress> AddrV2::ip() const {
    switch (kind()) {
        case AddrKind::Ipv4: return IpAddress(boost::asio::ip::address_v4(to_array<4>(bytes_)));
        case AddrKind::Ipv6:
        case AddrKind::Cjdns: return IpAddress(boost::asio::ip::address_v6(to_array<16>(bytes_)));
        default: return std::nullopt;
    }
}

// Brackets keep the colons of an IPv6 host apart from the port. ip() can be dereferenced in the
// three IP cases because it returns a value for just those kinds.
std::string BitcoinSocketAddr::to_string() const {
    std::string host;
    switch (address.kind()) {
        case AddrKind::Ipv4: host = address.ip()->to_string(); break;
        case AddrKind::Ipv6:
        case AddrKind::Cjdns: host = "[" + address.ip()->to_string() + "]"; break;
        case AddrKind::TorV2:
        case AddrKind::I2p: host = to_hex(address.bytes()); break;
        case AddrKind::TorV3: host = OnionV3Addr{to_array<32>(address.bytes()), 3}.as_human_readable(); break;
        case AddrKind::Unknown: host = "unknown"; break;
    }
    return host + ":" + std::to_string(port);
}

std::string_view debug(BitcoinSocketAddrError e) {
    switch (e) {
        case BitcoinSocketAddrError::InvalidPort: return "InvalidPort";
        case BitcoinSocketAddrError::InvalidAddress: return "InvalidAddress";
        case BitcoinSocketAddrError::TrailingColon: return "TrailingColon";
        case BitcoinSocketAddrError::InvalidDNSName: return "InvalidDNSName";
        case BitcoinSocketAddrError::NoAssociatedAddress: return "NoAssociatedAddress";
        case BitcoinSocketAddrError::MissingPort: return "MissingPort";
    }
    return "InvalidAddress";
}

std::uint16_t default_p2p_port(bitcoin::Network network) {
    // Indexed by enumerator value, so Network must number its members 0 to 4 in the order of this
    // table; a larger value would read past the end.
    static constexpr std::array<std::uint16_t, 5> kPorts = {8333, 18333, 48333, 38333, 18444};
    return kPorts[static_cast<std::size_t>(network)];
}

// network matters only when port is absent. "+8333" gives 8333, "0" gives 0, and both "" and "+"
// give InvalidPort.
Result<std::uint16_t, BitcoinSocketAddrError> parse_port_if_present(std::optional<std::string_view> port,
                                                                     std::optional<bitcoin::Network> network) {
    if (!port) {
        if (!network) return fail(BitcoinSocketAddrError::MissingPort);
        return default_p2p_port(*network);
    }
    std::string_view digits = *port;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fail(BitcoinSocketAddrError::InvalidPort);
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(BitcoinSocketAddrError::InvalidPort);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value below 655360, so a long run of digits can't wrap
        // the 32-bit integer.
        if (value > 65535) return fail(BitcoinSocketAddrError::InvalidPort);
    }
    return static_cast<std::uint16_t>(value);
}

// Returns nullopt when the lookup fails, and an empty vector when it succeeds without an IPv4 or
// IPv6 entry. getaddrinfo may block the calling thread.
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
    std::vector<IpAddress> out;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        std::optional<IpAddress> ip;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::array<std::uint8_t, 4> b{};
            // sin_addr is already in network byte order, which is what address_v4 expects of a
            // byte array, so nothing is swapped.
            std::memcpy(b.data(), &sin->sin_addr, 4);
            ip = boost::asio::ip::address_v4(b);
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            ip = boost::asio::ip::address_v6(b);
        }
        // A repeated address would be favoured by the random pick in parse_host_name.
        if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    return out;
}

Result<BitcoinSocketAddr, BitcoinSocketAddrError> parse_address(std::string_view text,
                                                                std::optional<bitcoin::Network> network,
                                                                const HostResolver& resolve, Rng& rng) {
    if (text.starts_with('[')) return parse_bracketed(text, network);
    if (text.find(".onion") != std::string_view::npos) return parse_onion(text, network);
    if (text.empty()) {
        auto port = parse_port_if_present(std::nullopt, network);
        if (!port) return fail(port.error());
        return BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), *port};
    }
    const auto split = split_colon(text);
    // An IPv4 host with a bad port or a third piece falls through to parse_host_name, which splits
    // the same text again and returns the port error or TrailingColon before any lookup.
    if (const auto v4 = parse_dotted_ipv4(split.host); v4 && !split.trailing) {
        if (auto port = parse_port_if_present(split.port, network)) return BitcoinSocketAddr{AddrV2::ipv4(*v4), *port};
    }
    return parse_host_name(text, network, resolve, rng);
}

// Seeds a new generator for each call, so one name with several addresses may give a different one
// each time. A host name can block the caller in getaddrinfo.
Result<BitcoinSocketAddr, BitcoinSocketAddrError> parse_address(std::string_view text,
                                                                std::optional<bitcoin::Network> network) {
    Rng rng(std::random_device{}());
    return parse_address(text, network, system_resolve, rng);
}

}  // namespace tarvenix::wire

std::size_t std::hash<tarvenix::wire::AddrV2>::operator()(const tarvenix::wire::AddrV2& a) const noexcept {
    // FNV-1a over the id and the bytes.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
    // Ids 2 and 6 both have 16-byte addresses; mixing the id in makes equal bytes hash differently
    // under each.
    mix(a.network_id());
    for (std::uint8_t b : a.bytes()) mix(b);
    return static_cast<std::size_t>(h);
}

std::size_t std::hash<tarvenix::wire::BitcoinSocketAddr>::operator()(
    const tarvenix::wire::BitcoinSocketAddr& a) const noexcept {
    const std::size_t h = std::hash<tarvenix::wire::AddrV2>{}(a.address);
    // The shifted copies of h and the added constant spread the port over the whole word; a plain
    // xor would change only the low 16 bits. Unsigned overflow wraps and is harmless here.
    return h ^ (static_cast<std::size_t>(a.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
