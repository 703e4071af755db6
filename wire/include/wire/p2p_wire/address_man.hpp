// The address book: which peer addresses the node knows, their state, and how the next one
// to connect to is picked. Also its JSON file form, DNS seeding and the built-in peer lists.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/network.hpp"
#include "chain/extensions/chain_params_ext.hpp"
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"

namespace tarvenix::wire {

class WireError;  // error.hpp; needed by callers of the file functions below

// The current Unix time in seconds; 0 when the clock reads before 1970.
std::uint64_t time_since_unix();

using UnixClock = std::function<std::uint64_t()>;

class AddressState {
public:
    enum class Kind : std::uint8_t { NeverTried = 0, Tried = 1, Banned = 2, Connected = 3, Failed = 4 };

    AddressState() = default;  // NeverTried

    static AddressState never_tried() { return {Kind::NeverTried, 0}; }
    static AddressState tried(std::uint64_t t) { return {Kind::Tried, t}; }
    static AddressState banned(std::uint64_t until) { return {Kind::Banned, until}; }
    static AddressState connected() { return {Kind::Connected, 0}; }
    static AddressState failed(std::uint64_t t) { return {Kind::Failed, t}; }

    Kind kind() const { return kind_; }
    // The time carried by Tried, Banned and Failed; 0 for the other states.
    std::uint64_t time() const { return time_; }

    bool operator==(const AddressState&) const = default;

private:
    AddressState(Kind k, std::uint64_t t) : kind_(k), time_(t) {}
    Kind kind_ = Kind::NeverTried;
    std::uint64_t time_ = 0;
};

enum class ReachableNetwork : std::uint8_t { IPv4 = 0, IPv6 = 1, TorV3 = 2, I2P = 3, CJDNS = 4 };

// Tor v2 and unknown kinds belong to no reachable network.
std::optional<ReachableNetwork> reachable_network(const AddrV2& address);

struct LocalAddress {
    BitcoinSocketAddr address;
    std::uint64_t last_connected = 0;
    AddressState state = AddressState::never_tried();
    std::uint64_t services = 0;
    std::size_t id = 0;

    // A user-given or resolved address: NeverTried, learned now, no services.
    static LocalAddress from_socket_addr(const BitcoinSocketAddr& address, std::uint64_t now, Rng& rng);
    // An address a peer gossiped. Time stamps at or below 100,000,000 or more than ten minutes
    // ahead of `now` become five days before `now`, so no entry is dated into the future.
    static LocalAddress from_peer(const BitcoinSocketAddr& address, std::uint64_t timestamp, std::uint64_t services,
                                  std::uint64_t now, Rng& rng);

    // IP and port without brackets ("::1:8333"), or "unknown:<port>" for other kinds.
    std::string to_string() const;
    bool is_routable() const;
    // Routable and Tried or Connected.
    bool is_good_address() const;
    // The IP address of IPv4, IPv6 and CJDNS entries.
    std::optional<IpAddress> get_net_address() const;

    bool operator==(const LocalAddress&) const = default;
};

// The stored form of one entry in "peers.json", "anchors.json" and the built-in lists.
struct DiskLocalAddress {
    AddrV2 address;
    std::uint64_t last_connected = 0;
    AddressState state = AddressState::never_tried();
    std::uint64_t services = 0;
    std::uint16_t port = 0;
    std::optional<std::size_t> id;

    // Connected entries are stored as Tried at `now`; unknown kinds as 127.0.0.1.
    static DiskLocalAddress from_local(const LocalAddress& entry, std::uint64_t now);
    // An absent id is drawn from `rng`.
    LocalAddress to_local(Rng& rng) const;

    bool operator==(const DiskLocalAddress&) const = default;
};

// Compact JSON array, members in declared order.
std::string dump_disk_addresses(std::span<const DiskLocalAddress> entries);
// Strict reader: refuses missing members (other than "id"), duplicate members, unknown kind or
// state names and mistyped values. The error is a readable reason.
Result<std::vector<DiskLocalAddress>, std::string> parse_disk_addresses(std::string_view json);

// Writes entries as a JSON array through a temporary file, fsync and rename, so a crash leaves
// either the old file or the new one.
Result<void, WireError> write_addresses_file(const std::filesystem::path& path, std::span<const LocalAddress> entries,
                                             std::uint64_t now);
// Reads a file written by `write_addresses_file` (or by hand); nothing is returned on error.
Result<std::vector<LocalAddress>, WireError> read_addresses_file(const std::filesystem::path& path, Rng& rng);

// A list of ids without duplicates, with constant-time membership, removal and indexing.
class IdList {
public:
    bool contains(std::size_t id) const { return pos_.contains(id); }
    void insert(std::size_t id);
    void erase(std::size_t id);
    std::size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    std::span<const std::size_t> ids() const { return ids_; }

private:
    std::vector<std::size_t> ids_;
    std::unordered_map<std::size_t, std::size_t> pos_;
};

struct ConnectionCounts {
    std::size_t new_or_failed = 0;  // NeverTried or Failed
    std::size_t tried = 0;          // Tried or Connected
    bool operator==(const ConnectionCounts&) const = default;
};

class AddressMan {
public:
    static constexpr std::size_t kMaxSize = 50'000;

    // Empty book accepting IPv4, IPv6 and Tor v3 addresses.
    explicit AddressMan(Rng rng, UnixClock clock = time_since_unix);

    void push_addresses(std::span<const LocalAddress> addresses);
    std::optional<std::pair<std::size_t, LocalAddress>> get_address_to_connect(std::uint64_t services, bool feeler);
    void update_set_state(std::size_t id, AddressState state);
    void update_set_service_flag(std::size_t id, std::uint64_t services);
    void update_peer_for_service(std::size_t id, std::uint64_t services);
    void push_if_has_service(const LocalAddress& entry, std::uint64_t services);
    bool enough_addresses() const;
    std::vector<LocalAddress> get_addresses_by_service(std::uint64_t services) const;
    // Per ReachableNetwork, in its order; Banned entries are not counted.
    std::array<ConnectionCounts, 5> get_connection_stats() const;
    // Feeds the network's built-in peer list through push_addresses.
    void add_fixed_addresses(bitcoin::Network network);

    // Every entry, in no fixed order (what the node saves to "peers.json").
    std::vector<LocalAddress> get_all_addresses() const;
    const LocalAddress* find(std::size_t id) const;
    std::size_t size() const { return entries_.size(); }
    const IdList& good_addresses() const { return good_addresses_; }
    // Null when no list exists for that service set.
    const IdList* good_peers_by_service(std::uint64_t services) const;
    const IdList* peers_by_service(std::uint64_t services) const;

    Rng& rng() { return rng_; }

private:
    void remove_entry(std::size_t id);
    void evict_surplus();
    std::optional<std::size_t> pick(std::span<const std::size_t> ids);

    std::unordered_map<std::size_t, LocalAddress> entries_;
    IdList all_ids_;
    std::unordered_map<BitcoinSocketAddr, std::size_t> by_address_;
    IdList good_addresses_;
    std::map<std::uint64_t, IdList> good_peers_by_service_;
    std::map<std::uint64_t, IdList> peers_by_service_;
    std::set<ReachableNetwork> reachable_networks_;
    Rng rng_;
    UnixClock clock_;
    // The built-in list of the network last added, as parsed.
    std::optional<std::pair<bitcoin::Network, std::vector<DiskLocalAddress>>> fixed_list_;
};

// The built-in peer list of a network as stored JSON text.
std::string_view fixed_peers_json(bitcoin::Network network);

// One DNS seed of a network (from its chain parameters): host name and supported filters.
using DnsSeed = chain::DnsSeed;

// DNS-over-HTTPS settings, used when a proxy is configured.
struct DohSettings {
    std::string resolver_host = "dns.google";
    std::uint16_t resolver_port = 443;
    std::string ca_bundle;  // PEM file of trusted roots; empty means the system bundle
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{20'000};  // whole request
    std::size_t max_body = 64 * 1024;
};

struct DnsLookupSettings {
    std::optional<BitcoinSocketAddr> proxy;  // SOCKS5 proxy; names then go as DNS-over-HTTPS
    DohSettings doh;
    HostResolver resolver = system_resolve;  // used without a proxy
};

// The addresses of `host`, as NeverTried entries on `port`. Every failure gives an empty list.
std::vector<LocalAddress> do_lookup(const std::string& host, std::uint16_t port, const DnsLookupSettings& settings,
                                    Rng& rng);
// Asks the seed for each service filter it supports; answers are Tried now with those services.
std::vector<LocalAddress> get_seeds_from_dns(const DnsSeed& seed, std::uint16_t port,
                                             const DnsLookupSettings& settings, Rng& rng);
// All seeds of a network, answers concatenated in seed order.
std::vector<LocalAddress> get_seeds_from_dns(std::span<const DnsSeed> seeds, std::uint16_t port,
                                             const DnsLookupSettings& settings, Rng& rng);

}  // namespace tarvenix::wire
