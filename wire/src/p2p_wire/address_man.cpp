/*
 * Keeps the known peer addresses in memory, chooses which one to dial next, and moves them to and
 * from a JSON file. entries_ owns the records, while the id sets and per-service lists hold just
 * ids, so push_addresses fills them together and remove_entry clears them together. Callers report
 * what they learn about a peer through update_set_state and update_set_service_flag, and
 * get_address_to_connect reads the lists those calls maintain. On disk a record takes the
 * DiskLocalAddress form, with from_local and to_local converting between the two.
 */
#include "wire/p2p_wire/address_man.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "wire/p2p_wire/error.hpp"
#include "wire/p2p_wire/service_flags.hpp"

namespace tarvenix::wire {
namespace {

namespace sf = service_flags;
using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::uint64_t kFailedRetrySeconds = 600;
// push_addresses refuses a peer that lacks either bit and update_set_service_flag removes one that
// loses either, so entries_ holds just peers with both.
constexpr std::uint64_t kRequiredServices = sf::WITNESS | sf::NETWORK_LIMITED;

bool offers(std::uint64_t have, std::uint64_t want) { return (have & want) == want; }

// Packs the bytes with a[0] highest, then compares the network part with each blocked range. For
// example 0xAC140101 masked to 12 bits gives 0xAC100000, which is in the table, so the address is
// refused.
bool ipv4_routable(const std::array<std::uint8_t, 4>& a) {
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    struct Net {
        std::uint32_t base;
        int bits;
    };
    // Each base must have its host bits zero, or the masked compare could not match it. bits must
    // stay within 1 to 32, because 0 would shift a 32-bit value by 32, which is undefined.
    static constexpr Net kUnroutable[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0x64400000, 10}, {0xA9FE0000, 16}, {0xAC100000, 12},
        {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xFFFFFFFF, 32},
    };
    for (const Net& n : kUnroutable) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.bits);
        if ((v & mask) == n.base) return false;
    }
    return true;
}

bool ipv6_routable(const std::array<std::uint8_t, 16>& a) {
    const auto v6 = boost::asio::ip::address_v6(a);
    // A mapped address stands for an IPv4 one, so the IPv4 table decides; otherwise a private IPv4
    // address could pass in its IPv6 form.
    if (v6.is_v4_mapped()) return ipv4_routable(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
    if (v6.is_unspecified() || v6.is_loopback()) return false;
    if ((a[0] & 0xFE) == 0xFC) return false;                     // fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;     // fe80::/10
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && (a[3] & 0xF0) == 0x10) return false;  // 2001:10::/28
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && (a[3] & 0xF0) == 0x20) return false;  // 2001:20::/28
    return true;
}

// ---- JSON form -------------------------------------------------------------------------------

ordered_json address_json(const AddrV2& a) {
    ordered_json obj = ordered_json::object();
    auto byte_array = [&a] {
        ordered_json arr = ordered_json::array();
        for (std::uint8_t b : a.bytes()) arr.push_back(b);
        return arr;
    };
    switch (a.kind()) {
        case AddrKind::Ipv4: obj["V4"] = a.ip()->to_string(); break;
        case AddrKind::Ipv6: obj["V6"] = a.ip()->to_string(); break;
        case AddrKind::TorV2: obj["OnionV2"] = byte_array(); break;
        case AddrKind::TorV3: obj["OnionV3"] = byte_array(); break;
        case AddrKind::Cjdns: obj["Cjdns"] = a.ip()->to_string(); break;
        case AddrKind::I2p: obj["I2p"] = byte_array(); break;
        // An unknown kind has no form of its own here, so it is stored as loopback. Read back, it
        // becomes an Ipv4 address that ipv4_routable refuses, so push_addresses drops it.
        case AddrKind::Unknown: obj["V4"] = "127.0.0.1"; break;
    }
    return obj;
}

ordered_json state_json(const AddressState& s) {
    switch (s.kind()) {
        case AddressState::Kind::NeverTried: return "NeverTried";
        case AddressState::Kind::Connected: return "Connected";
        case AddressState::Kind::Tried: return ordered_json{{"Tried", s.time()}};
        case AddressState::Kind::Banned: return ordered_json{{"Banned", s.time()}};
        case AddressState::Kind::Failed: return ordered_json{{"Failed", s.time()}};
    }
    return "NeverTried";
}

using ParseResult = Result<DiskLocalAddress, std::string>;

// Accepts just non-negative JSON integers: -1, 1.0 and "1" give nullopt, and so does an integer
// too large for 64 bits, which the parser stores as floating point.
std::optional<std::uint64_t> as_u64(const json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}

// The length must be exactly N, so a short or long key is refused instead of padded or cut. An
// element of 256 fails instead of wrapping to 0 in the cast.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> byte_array(const json& v) {
    if (!v.is_array() || v.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto b = as_u64(v[i]);
        if (!b || *b > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*b);
    }
    return out;
}

std::optional<AddrV2> parse_address_json(const json& v) {
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    const std::string& name = v.begin().key();
    const json& value = v.begin().value();
    auto ip_text = [&value]() -> std::optional<IpAddress> {
        if (!value.is_string()) return std::nullopt;
        boost::system::error_code ec;
        auto ip = boost::asio::ip::make_address(value.get<std::string>(), ec);
        if (ec) return std::nullopt;
        return ip;
    };
    if (name == "V4") {
        const auto ip = ip_text();
        if (!ip || !ip->is_v4()) return std::nullopt;
        return AddrV2::ipv4(ip->to_v4().to_bytes());
    }
    if (name == "V6" || name == "Cjdns") {
        const auto ip = ip_text();
        // to_bytes keeps just the 16 address bytes, so a scope id would be lost without notice;
        // text that carries a non-zero one is refused.
        if (!ip || !ip->is_v6() || ip->to_v6().scope_id() != 0) return std::nullopt;
        const auto b = ip->to_v6().to_bytes();
        return name == "V6" ? AddrV2::ipv6(b) : AddrV2::cjdns(b);
    }
    if (name == "OnionV2") {
        if (auto b = byte_array<10>(value)) return AddrV2::tor_v2(*b);
        return std::nullopt;
    }
    if (name == "OnionV3") {
        if (auto b = byte_array<32>(value)) return AddrV2::tor_v3(*b);
        return std::nullopt;
    }
    if (name == "I2p") {
        if (auto b = byte_array<32>(value)) return AddrV2::i2p(*b);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AddressState> parse_state_json(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "NeverTried") return AddressState::never_tried();
        if (s == "Connected") return AddressState::connected();
        return std::nullopt;
    }
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    const std::string& name = v.begin().key();
    const auto t = as_u64(v.begin().value());
    if (!t) return std::nullopt;
    if (name == "Tried") return AddressState::tried(*t);
    if (name == "Banned") return AddressState::banned(*t);
    if (name == "Failed") return AddressState::failed(*t);
    return std::nullopt;
}

std::optional<std::uint16_t> as_port(const json& v) {
    const auto n = as_u64(v);
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

// Checks the members in a fixed order and stops at the first problem, so the message names one
// member and the entry's zero-based index. Members with other names are ignored.
ParseResult parse_entry(const json& v, std::size_t index) {
    const std::string where = "entry " + std::to_string(index) + ": ";
    if (!v.is_object()) return fail(where + "not an object");
    std::string problem;
    // The member's value read by `parse`; on failure nullopt with `problem` set.
    auto required = [&](const char* name, auto parse) -> decltype(parse(v)) {
        const auto it = v.find(name);
        if (it == v.end()) {
            problem = where + "missing \"" + name + "\"";
            return std::nullopt;
        }
        auto value = parse(*it);
        if (!value) problem = where + "invalid \"" + name + "\"";
        return value;
    };
    auto address = required("address", parse_address_json);
    if (!address) return fail(std::move(problem));
    const auto last_connected = required("last_connected", as_u64);
    if (!last_connected) return fail(std::move(problem));
    const auto state = required("state", parse_state_json);
    if (!state) return fail(std::move(problem));
    const auto services = required("services", as_u64);
    if (!services) return fail(std::move(problem));
    const auto port = required("port", as_port);
    if (!port) return fail(std::move(problem));

    DiskLocalAddress out{std::move(*address), *last_connected, *state, *services, *port, std::nullopt};
    // id is the one optional member: missing or null leaves it empty, and to_local then draws a
    // random one. An id of the wrong type still fails the entry.
    if (const auto id = v.find("id"); id != v.end() && !id->is_null()) {
        const auto id_value = as_u64(*id);
        if (!id_value) return fail(where + "invalid \"id\"");
        out.id = static_cast<std::size_t>(*id_value);
    }
    return out;
}

// ---- files -----------------------------------------------------------------------------------

constexpr std::uintmax_t kMaxFileSize = 64 * 1024 * 1024;

}  // namespace

// A clock set before 1970 gives 0, since the cast would turn a negative count into a huge value.
std::uint64_t time_since_unix() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<ReachableNetwork> reachable_network(const AddrV2& address) {
    switch (address.kind()) {
        case AddrKind::Ipv4: return ReachableNetwork::IPv4;
        case AddrKind::Ipv6: return ReachableNetwork::IPv6;
        case AddrKind::TorV3: return ReachableNetwork::TorV3;
        case AddrKind::I2p: return ReachableNetwork::I2P;
        case AddrKind::Cjdns: return ReachableNetwork::CJDNS;
        case AddrKind::TorV2:
        case AddrKind::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

// ---- LocalAddress ----------------------------------------------------------------------------

LocalAddress LocalAddress::from_socket_addr(const BitcoinSocketAddr& address, std::uint64_t now, Rng& rng) {
    // Services stay 0, so push_addresses would refuse this entry until the caller sets the service
    // bits, as get_seeds_from_dns does.
    return LocalAddress{address, now, AddressState::never_tried(), 0, static_cast<std::size_t>(rng())};
}

LocalAddress LocalAddress::from_peer(const BitcoinSocketAddr& address, std::uint64_t timestamp,
                                     std::uint64_t services, std::uint64_t now, Rng& rng) {
    constexpr std::uint64_t kFiveDays = 5 * 24 * 60 * 60;
    // A timestamp of 100,000,000 or lower, or more than ten minutes ahead, is replaced by five
    // days ago. With now at 1,700,000,000, a claim of 1,700,000,600 is kept and 1,700,000,601
    // becomes 1,699,568,000. Without this a far-future claim would shield the entry from
    // evict_surplus, which drops the lowest times first. The test on now keeps the subtraction
    // from wrapping.
    if (timestamp <= 100'000'000 || timestamp > now + 10 * 60) timestamp = now > kFiveDays ? now - kFiveDays : 0;
    return LocalAddress{address, timestamp, AddressState::never_tried(), services, static_cast<std::size_t>(rng())};
}

std::string LocalAddress::to_string() const {
    const auto ip = get_net_address();
    return (ip ? ip->to_string() : std::string("unknown")) + ":" + std::to_string(address.port);
}

bool LocalAddress::is_routable() const {
    const AddrV2& a = address.address;
    switch (a.kind()) {
        case AddrKind::Ipv4: return ipv4_routable(a.ip()->to_v4().to_bytes());
        case AddrKind::Ipv6: return ipv6_routable(a.ip()->to_v6().to_bytes());
        case AddrKind::Cjdns: return a.bytes()[0] == 0xFC;
        default: return true;
    }
}

// push_addresses and push_if_has_service use this to decide on the good lists, so a new NeverTried
// entry enters the plain service lists but not the good ones.
bool LocalAddress::is_good_address() const {
    const auto k = state.kind();
    return is_routable() && (k == AddressState::Kind::Tried || k == AddressState::Kind::Connected);
}

std::optional<IpAddress> LocalAddress::get_net_address() const { return address.address.ip(); }

// ---- DiskLocalAddress ------------------------------------------------------------------------

DiskLocalAddress DiskLocalAddress::from_local(const LocalAddress& entry, std::uint64_t now) {
    const AddrV2 addr =
        entry.address.address.kind() == AddrKind::Unknown ? AddrV2::ipv4({127, 0, 0, 1}) : entry.address.address;
    // A live connection does not outlast the process, so Connected is saved as Tried at the time
    // of writing. After loading, the peer can be dialled again, which Connected would prevent.
    const AddressState state =
        entry.state.kind() == AddressState::Kind::Connected ? AddressState::tried(now) : entry.state;
    return DiskLocalAddress{addr, entry.last_connected, state, entry.services, entry.address.port, entry.id};
}

LocalAddress DiskLocalAddress::to_local(Rng& rng) const {
    return LocalAddress{BitcoinSocketAddr{address, port}, last_connected, state, services,
                        id ? *id : static_cast<std::size_t>(rng())};
}

std::string dump_disk_addresses(std::span<const DiskLocalAddress> entries) {
    ordered_json arr = ordered_json::array();
    for (const DiskLocalAddress& e : entries) {
        ordered_json obj = ordered_json::object();
        obj["address"] = address_json(e.address);
        obj["last_connected"] = e.last_connected;
        obj["state"] = state_json(e.state);
        obj["services"] = e.services;
        obj["port"] = e.port;
        obj["id"] = e.id ? ordered_json(*e.id) : ordered_json(nullptr);
        arr.push_back(std::move(obj));
    }
    return arr.dump();
}

// All or nothing: one bad entry fails the entire list. An empty array is valid and gives an empty
// list.
Result<std::vector<DiskLocalAddress>, std::string> parse_disk_addresses(std::string_view text) {
    // The parser keeps the last of duplicate members silently, so duplicates are caught here.
    std::vector<std::vector<std::string>> open_objects;
    bool duplicate = false;
    // open_objects holds one key list per object still open, innermost last, so the same name in
    // two entries or at two depths is no duplicate. Returning true tells the parser to keep each
    // value.
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end: open_objects.pop_back(); break;
            case json::parse_event_t::key: {
                auto& keys = open_objects.back();
                const auto& key = parsed.get_ref<const std::string&>();
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = true;
                keys.push_back(key);
                break;
            }
            default: break;
        }
        return true;
    };
    const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail(std::string("not valid JSON"));
    if (duplicate) return fail(std::string("duplicate member"));
    if (!doc.is_array()) return fail(std::string("not a JSON array"));
    std::vector<DiskLocalAddress> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        auto entry = parse_entry(doc[i], i);
        if (!entry) return fail(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    return out;
}

Result<void, WireError> write_addresses_file(const std::filesystem::path& path, std::span<const LocalAddress> entries,
                                             std::uint64_t now) {
    std::vector<DiskLocalAddress> disk;
    disk.reserve(entries.size());
    for (const LocalAddress& e : entries) disk.push_back(DiskLocalAddress::from_local(e, now));
    const std::string text = dump_disk_addresses(disk);

    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = write_file_atomically(path, bytes); !written) return fail(WireError(written.error()));
    return {};
}

Result<std::vector<LocalAddress>, WireError> read_addresses_file(const std::filesystem::path& path, Rng& rng) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(WireError(ec));
    // The size is checked before reading, so an oversized file is not loaded into memory first. A
    // missing file has already failed through ec.
    if (size > kMaxFileSize) return fail(WireError::serialization("file larger than 64 MiB"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(WireError(std::make_error_code(std::errc::io_error)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(WireError(std::make_error_code(std::errc::io_error)));
    auto disk = parse_disk_addresses(text);
    if (!disk) return fail(WireError::serialization(std::move(disk.error())));
    std::vector<LocalAddress> out;
    out.reserve(disk->size());
    for (const DiskLocalAddress& d : *disk) out.push_back(d.to_local(rng));
    return out;
}

// ---- IdList ----------------------------------------------------------------------------------

void IdList::insert(std::size_t id) {
    // emplace reports whether the id was new, so a repeated insert changes nothing. pos_ maps each
    // id to its index in ids_, and the two must change together.
    if (pos_.emplace(id, ids_.size()).second) ids_.push_back(id);
}

// Moves the last id into the gap instead of shifting the rest, so order is not kept. From 7, 8, 9,
// erasing 7 puts 9 at index 0 and leaves 9, 8.
void IdList::erase(std::size_t id) {
    const auto it = pos_.find(id);
    if (it == pos_.end()) return;
    const std::size_t at = it->second;
    pos_.erase(it);
    // When the erased id is itself the last one there is nothing to move, and writing pos_ here
    // would bring the erased id back.
    if (at + 1 != ids_.size()) {
        ids_[at] = ids_.back();
        pos_[ids_[at]] = at;
    }
    ids_.pop_back();
}

// ---- AddressMan ------------------------------------------------------------------------------

AddressMan::AddressMan(Rng rng, UnixClock clock)
    : reachable_networks_{ReachableNetwork::IPv4, ReachableNetwork::IPv6, ReachableNetwork::TorV3},
      rng_(std::move(rng)),
      clock_(std::move(clock)) {}

const LocalAddress* AddressMan::find(std::size_t id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

// The key is the exact services value, not bits to match: a combined value finds no list unless
// that same value was pushed. nullptr means no list exists; an existing list may be empty.
const IdList* AddressMan::good_peers_by_service(std::uint64_t services) const {
    const auto it = good_peers_by_service_.find(services);
    return it == good_peers_by_service_.end() ? nullptr : &it->second;
}

const IdList* AddressMan::peers_by_service(std::uint64_t services) const {
    const auto it = peers_by_service_.find(services);
    return it == peers_by_service_.end() ? nullptr : &it->second;
}

std::vector<LocalAddress> AddressMan::get_all_addresses() const {
    std::vector<LocalAddress> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry);
    return out;
}

// Reads the entry's state and services, so both must be up to date before the call. It adds ids
// but does not take any out when a service or good state is gone.
void AddressMan::push_if_has_service(const LocalAddress& entry, std::uint64_t services) {
    if (!offers(entry.services, services)) return;
    peers_by_service_[services].insert(entry.id);
    if (entry.is_good_address()) good_peers_by_service_[services].insert(entry.id);
}

void AddressMan::push_addresses(std::span<const LocalAddress> addresses) {
    for (const LocalAddress& entry : addresses) {
        if (!offers(entry.services, kRequiredServices)) continue;
        const auto net = reachable_network(entry.address.address);
        if (!net || !reachable_networks_.contains(*net)) continue;
        if (!entry.is_routable()) continue;
        // A known address is skipped, so a repeated announcement cannot reset its state, ban or
        // services. An id already in use also drops the entry, because the lists know entries by
        // id alone.
        if (by_address_.contains(entry.address) || entries_.contains(entry.id)) continue;

        entries_.emplace(entry.id, entry);
        all_ids_.insert(entry.id);
        by_address_.emplace(entry.address, entry.id);
        if (entry.is_good_address()) good_addresses_.insert(entry.id);
        push_if_has_service(entry, sf::UTREEXO);
        push_if_has_service(entry, sf::NONE);
        push_if_has_service(entry, sf::COMPACT_FILTERS);
    }
    evict_surplus();
}

void AddressMan::evict_surplus() {
    if (entries_.size() <= kMaxSize) return;
    // Ages are copied out first because remove_entry changes entries_, which must not happen while
    // looping over it.
    std::vector<std::pair<std::uint64_t, std::size_t>> by_age;
    by_age.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) by_age.emplace_back(entry.last_connected, id);
    const std::size_t surplus = entries_.size() - kMaxSize;
    // Moves the surplus oldest pairs to the front without a full sort; equal times fall back to
    // the lower id. With 3 too many, position 2 is fixed and indexes 0 to 2 are removed. The early
    // return ensures surplus is at least 1, so surplus - 1 cannot wrap.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(surplus - 1), by_age.end());
    for (std::size_t i = 0; i < surplus; ++i) remove_entry(by_age[i].second);
}

void AddressMan::remove_entry(std::size_t id) {
    if (const auto it = entries_.find(id); it != entries_.end()) {
        // by_address_ goes first, since the address it needs lives in the entry erased next.
        by_address_.erase(it->second.address);
        entries_.erase(it);
    }
    all_ids_.erase(id);
    good_addresses_.erase(id);
    for (auto& [s, list] : good_peers_by_service_) list.erase(id);
    for (auto& [s, list] : peers_by_service_) list.erase(id);
}

std::optional<std::size_t> AddressMan::pick(std::span<const std::size_t> ids) {
    if (ids.empty()) return std::nullopt;
    std::uniform_int_distribution<std::size_t> dist(0, ids.size() - 1);
    return ids[dist(rng_)];
}

// Returns a copy of the chosen entry, so later updates do not reach the caller's value. The choice
// is not recorded here: until update_set_state is called, the same peer can be returned again.
std::optional<std::pair<std::size_t, LocalAddress>> AddressMan::get_address_to_connect(std::uint64_t services,
                                                                                      bool feeler) {
    using K = AddressState::Kind;
    if (entries_.empty()) return std::nullopt;
    const std::uint64_t now = clock_();
    const std::span<const std::size_t> all = all_ids_.ids();

    if (feeler) {
        // pick cannot fail here: entries_ is not empty, and all_ids_ gains and loses ids together
        // with it. A feeler gets a single draw and ignores services and failure times.
        const std::size_t id = *pick(all);
        const LocalAddress& entry = entries_.at(id);
        if (entry.state.kind() == K::Banned || entry.state.kind() == K::Connected) return std::nullopt;
        return std::pair{id, entry};
    }

    auto recently_failed = [now](const LocalAddress& e) {
        // The limit itself still counts as recent: a failure at 1000 blocks until 1600 and is free
        // from 1601.
        return e.state.kind() == K::Failed && !(e.state.time() + kFailedRetrySeconds < now);
    };
    // Each attempt tries three pools in turn: good peers with the service, then peers listed for
    // it that are untried, tried or past their failure delay, then any known id. The cap ends the
    // search when the draws keep hitting unusable entries.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::optional<std::size_t> candidate;
        if (const IdList* good = good_peers_by_service(services)) {
            std::vector<std::size_t> usable;
            for (std::size_t id : good->ids()) {
                const LocalAddress* e = find(id);
                if (e && e->state.kind() != K::Connected) usable.push_back(id);
            }
            candidate = pick(usable);
        }
        if (!candidate) {
            if (const IdList* list = peers_by_service(services)) {
                std::vector<std::size_t> usable;
                for (std::size_t id : list->ids()) {
                    const LocalAddress* e = find(id);
                    if (!e) continue;
                    const K k = e->state.kind();
                    if (k == K::NeverTried || k == K::Tried || (k == K::Failed && !recently_failed(*e)))
                        usable.push_back(id);
                }
                candidate = pick(usable);
            }
        }
        // The last resort does not look at services, so the caller may get a peer that lacks the
        // requested one.
        if (!candidate) candidate = pick(all);

        const LocalAddress& entry = entries_.at(*candidate);
        const K k = entry.state.kind();
        // The last pool is not filtered by state at all, so the pick is checked again before it is
        // returned.
        if (k == K::Banned || k == K::Connected) continue;
        if (recently_failed(entry)) {
            if (auto it = good_peers_by_service_.find(services); it != good_peers_by_service_.end())
                it->second.erase(*candidate);
            good_addresses_.erase(*candidate);
            continue;
        }
        return std::pair{*candidate, entry};
    }
    return std::nullopt;
}

void AddressMan::update_set_state(std::size_t id, AddressState state) {
    using K = AddressState::Kind;
    const auto it = entries_.find(id);
    LocalAddress* entry = it == entries_.end() ? nullptr : &it->second;
    // Must come before push_services, because push_if_has_service asks is_good_address, which
    // reads this state.
    if (entry) entry->state = state;
    auto push_services = [&](std::initializer_list<std::uint64_t> list) {
        if (!entry) return;
        for (std::uint64_t s : list) push_if_has_service(*entry, s);
    };
    switch (state.kind()) {
        case K::NeverTried:
        case K::Tried:
            good_addresses_.insert(id);
            push_services({sf::UTREEXO, sf::UTREEXO_ARCHIVE, sf::NONE, sf::COMPACT_FILTERS});
            break;
        case K::Connected:
            // A fresh last_connected moves the entry towards the end of the eviction order in
            // evict_surplus.
            if (entry) entry->last_connected = clock_();
            good_addresses_.insert(id);
            push_services({sf::UTREEXO, sf::NONE, sf::COMPACT_FILTERS});
            break;
        // The entry stays in entries_, so push_addresses sees its address as known and does not
        // add it again without the ban.
        case K::Banned: good_addresses_.erase(id); break;
        // The id leaves the good lists but stays in peers_by_service_, so get_address_to_connect
        // can pick it again after the delay.
        case K::Failed:
            good_addresses_.erase(id);
            for (auto& [s, list] : good_peers_by_service_) list.erase(id);
            break;
    }
}

void AddressMan::update_set_service_flag(std::size_t id, std::uint64_t services) {
    if (!offers(services, kRequiredServices)) {
        remove_entry(id);
        return;
    }
    // Stored before the two calls below, which read the services from the entry. They touch
    // peers_by_service_ alone; push_if_has_service is what adds to the good lists.
    if (const auto it = entries_.find(id); it != entries_.end()) it->second.services = services;
    update_peer_for_service(id, sf::UTREEXO);
    update_peer_for_service(id, sf::COMPACT_FILTERS);
}

void AddressMan::update_peer_for_service(std::size_t id, std::uint64_t services) {
    const LocalAddress* entry = find(id);
    if (!entry) return;
    if (offers(entry->services, services)) {
        peers_by_service_[services].insert(id);
    } else if (auto it = peers_by_service_.find(services); it != peers_by_service_.end()) {
        it->second.erase(id);
    }
}

bool AddressMan::enough_addresses() const {
    auto existing = [this](std::uint64_t s) {
        const IdList* list = good_peers_by_service(s);
        if (!list) return std::size_t{0};
        return static_cast<std::size_t>(
            std::count_if(list->ids().begin(), list->ids().end(), [this](std::size_t id) { return entries_.contains(id); }));
    };
    // In whole numbers: at least 15 good addresses, 5 good peers with COMPACT_FILTERS and 2 with
    // UTREEXO. A peer offering both counts towards each.
    return good_addresses_.size() > 14 && existing(sf::COMPACT_FILTERS) > 4 && existing(sf::UTREEXO) > 1;
}

std::vector<LocalAddress> AddressMan::get_addresses_by_service(std::uint64_t services) const {
    std::vector<LocalAddress> out;
    if (const IdList* list = good_peers_by_service(services))
        for (std::size_t id : list->ids())
            if (const LocalAddress* e = find(id)) out.push_back(*e);
    return out;
}

std::array<ConnectionCounts, 5> AddressMan::get_connection_stats() const {
    using K = AddressState::Kind;
    std::array<ConnectionCounts, 5> out{};
    for (const auto& [id, entry] : entries_) {
        const auto net = reachable_network(entry.address.address);
        if (!net) continue;
        // The enum value is the index, so ReachableNetwork's values must stay within 0 to 4, the
        // size of the result.
        ConnectionCounts& c = out[static_cast<std::size_t>(*net)];
        switch (entry.state.kind()) {
            case K::NeverTried:
            case K::Failed: ++c.new_or_failed; break;
            case K::Tried:
            case K::Connected: ++c.tried; break;
            case K::Banned: break;
        }
    }
    return out;
}

void AddressMan::add_fixed_addresses(bitcoin::Network network) {
    // Parsed once: every feeler pass that finds no address adds the list again.
    if (!fixed_list_ || fixed_list_->first != network) {
        auto disk = parse_disk_addresses(fixed_peers_json(network));
        if (!disk) {
            std::fputs("BUG: fixed peers are invalid\n", stderr);
            std::abort();
        }
        fixed_list_.emplace(network, std::move(*disk));
    }
    std::vector<LocalAddress> entries;
    entries.reserve(fixed_list_->second.size());
    // Entries without an id get a new random one each time; repeats are still caught in
    // push_addresses, which also compares addresses.
    for (const DiskLocalAddress& d : fixed_list_->second) entries.push_back(d.to_local(rng_));
    push_addresses(entries);
}

}  // namespace tarvenix::wire
