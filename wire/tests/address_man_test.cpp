/*
 * Checks the address book of a node: which addresses it takes in, which one it offers for the next
 * connection, and how its good and per-service lists follow state and service changes. Most book
 * tests fill a Book through push_addresses, move entries with update_set_state or its hand-driven
 * clock, then look at them by id. The later tests cover the stored JSON form, saving and loading
 * through real files in a temporary folder, and the built-in peer lists. Random choices run on
 * fixed seeds, so a run can be repeated, and each test builds its own book and shares no state
 * with the others.
 */
#include "wire/p2p_wire/address_man.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/testing/temp_dir.hpp"
#include "wire/p2p_wire/error.hpp"
#include "wire/p2p_wire/service_flags.hpp"

namespace tarvenix::wire {
namespace {

namespace sf = service_flags;
using K = AddressState::Kind;

// NETWORK is 0x1, WITNESS 0x8 and NETWORK_LIMITED 0x400, so the sum is 0x409, or 1033 as it shows
// up in the stored JSON.
constexpr std::uint64_t kFull = sf::NETWORK | sf::WITNESS | sf::NETWORK_LIMITED;  // 0x409
constexpr std::uint64_t kNow = 1'700'000'000;

// The texts passed in are numeric addresses, so the system resolver is handed over but no lookup
// takes place. Mainnet supplies port 8333 when the text has none, which the stored-form tests use
// with texts such as "[2001:db8::1]". No routability check happens here; that is left to
// push_addresses.
BitcoinSocketAddr sock(const std::string& text) {
    Rng rng(0);
    auto parsed = parse_address(text, bitcoin::Network::Bitcoin, system_resolve, rng);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

// The caller picks the id, so a test can later ask the book for exactly this entry with find(id).
// The defaults give an entry that passes the service filter and has not been tried.
LocalAddress entry(const std::string& text, std::size_t id, std::uint64_t services = kFull,
                   AddressState state = AddressState::never_tried(), std::uint64_t last = kNow) {
    return LocalAddress{sock(text), last, state, services, id};
}

// Gives a distinct address for each n below 2^24 by spreading n over the last three bytes: n = 777
// is 3 * 256 + 9 and becomes 11.0.3.9. Larger values would wrap around and repeat, and the book
// would skip them as duplicates.
BitcoinSocketAddr ipv4_n(std::uint32_t n) {
    // Inside 11.0.0.0/8, which is routable.
    return {AddrV2::ipv4({11, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n)}),
            8333};
}

// A book with a clock the test moves.
struct Book {
    // Must stay declared before man. Members are initialised in declaration order, and the clock
    // passed to man copies this pointer.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(kNow);
    // The clock holds its own shared pointer to the same number, so writing to *book.now changes
    // what the manager reads on its next call. The fixed seed makes the random picks repeat from
    // run to run.
    AddressMan man{Rng(42), [n = now] { return *n; }};
};

TEST(AddressBook, PushFiltersServicesKindsAndRoutability) {
    struct Case {
        LocalAddress e;
        bool taken;
    };
    std::array<std::uint8_t, 32> i2p{};
    std::array<std::uint8_t, 10> v2{};
    // The leading 0xfc is the prefix of CJDNS addresses. The entry is built as that kind directly,
    // so its refusal is about the kind and not about parsing.
    std::array<std::uint8_t, 16> cj{0xfc, 1};
    std::size_t id = 1;
    // Captures id by reference so that each row gets the next number. Services default to kFull,
    // which leaves the address as the only reason for a refusal in rows that do not name services.
    auto mk = [&id](BitcoinSocketAddr a, std::uint64_t s = kFull) { return LocalAddress{a, kNow, {}, s, id++}; };
    const std::vector<Case> cases = {
        {mk(sock("8.8.8.8:8333"), 0x9), false},
        {mk(sock("8.8.8.8:8333"), 0x409), true},
        {mk(sock("8.8.4.4:8333"), 0x408), true},
        {mk(sock("127.0.0.1:8333")), false},
        {mk(sock("10.1.2.3:8333")), false},
        {mk(sock("192.168.1.1:8333")), false},
        {mk(sock("172.16.5.5:8333")), false},
        {mk(sock("172.32.0.1:8333")), true},
        {mk(sock("100.64.0.1:8333")), false},
        {mk(sock("100.128.0.1:8333")), true},
        {mk(sock("169.254.1.1:8333")), false},
        {mk(sock("198.18.0.1:8333")), false},
        {mk(sock("198.19.255.1:8333")), false},
        {mk(sock("192.0.2.1:8333")), false},
        {mk(sock("198.51.100.1:8333")), false},
        {mk(sock("203.0.113.1:8333")), false},
        {mk(sock("0.1.2.3:8333")), false},
        {mk(sock("255.255.255.255:8333")), false},
        {mk(sock("[::1]:8333")), false},
        {mk(sock("[::]:8333")), false},
        {mk(sock("[fd00::1]:8333")), false},
        {mk(sock("[fe80::1]:8333")), false},
        {mk(sock("[2001:10::1]:8333")), false},
        {mk(sock("[2001:20::1]:8333")), false},
        {mk(sock("[2001:30::1]:8333")), true},
        {mk(sock("[2a01:4f9::1]:8333")), true},
        // IPv4-mapped addresses follow the IPv4 rules.
        {mk(sock("[::ffff:127.0.0.1]:8333")), false},
        {mk(sock("[::ffff:192.168.0.1]:8333")), false},
        {mk(sock("[::ffff:9.9.9.9]:8333")), true},
        {mk({AddrV2::i2p(i2p), 0}), false},
        {mk({AddrV2::tor_v2(v2), 8333}), false},
        {mk({AddrV2::cjdns(cj), 8333}), false},
        {mk({*AddrV2::from_bip155(9, Bytes{1}), 8333}), false},
        {mk({AddrV2::tor_v3({1}), 8333}), true},
        {mk({AddrV2::tor_v3({1}), 8333}, 0x8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.e.address.to_string() + " services " + std::to_string(c.e.services));
        Book book;
        book.man.push_addresses(std::span(&c.e, 1));
        EXPECT_EQ(book.man.size(), c.taken ? 1u : 0u);
    }
}

TEST(AddressBook, DuplicateAddressOrIdIsSkipped) {
    Book book;
    const std::vector<LocalAddress> in = {entry("8.8.8.8:8333", 1), entry("8.8.8.8:8333", 2),
                                          entry("8.8.8.8:8334", 1), entry("8.8.8.8:8334", 3)};
    book.man.push_addresses(in);
    EXPECT_EQ(book.man.size(), 2u);
    EXPECT_NE(book.man.find(1), nullptr);
    EXPECT_EQ(book.man.find(2), nullptr);
    EXPECT_EQ(book.man.find(3)->address.port, 8334);
}

// Pushes one entry more than the limit, so exactly one has to go. Entry i gets the time kNow + 1 +
// i, except 777, which gets plain kNow and is therefore the oldest although it sits in the middle
// of the input. Position alone would not pick it out.
TEST(AddressBook, SurplusOverMaximumDropsTheOldest) {
    Book book;
    std::vector<LocalAddress> in;
    for (std::uint32_t i = 0; i <= AddressMan::kMaxSize; ++i)
        in.push_back(LocalAddress{ipv4_n(i), kNow + (i == 777 ? 0 : 1 + i), AddressState::tried(kNow),
                                  kFull | sf::UTREEXO | sf::COMPACT_FILTERS, i + 1});
    book.man.push_addresses(in);
    EXPECT_EQ(book.man.size(), AddressMan::kMaxSize);
    // Ids are i + 1, so the entry made from i = 777 carries id 778.
    const std::size_t gone = 778;
    EXPECT_EQ(book.man.find(gone), nullptr);
    EXPECT_FALSE(book.man.good_addresses().contains(gone));
    // The evicted id has to leave each index, not just the main table. A leftover id in one of
    // these lists would point at an entry that is gone. NONE works as a service key of its own
    // here, and its list holds the whole book.
    for (std::uint64_t s : {sf::NONE, sf::UTREEXO, sf::COMPACT_FILTERS}) {
        EXPECT_FALSE(book.man.peers_by_service(s)->contains(gone));
        EXPECT_FALSE(book.man.good_peers_by_service(s)->contains(gone));
        EXPECT_EQ(book.man.peers_by_service(s)->size(), AddressMan::kMaxSize);
    }
    // The freed address can come back.
    const LocalAddress again{ipv4_n(777), kNow + 100'000, {}, kFull, 999'999};
    // The book is at its maximum, so this push creates a surplus again. The new entry survives
    // because its time is later than that of entry 0, which has kNow + 1. It comes under a fresh
    // id, so acceptance depends on the address having been released by the eviction.
    book.man.push_addresses(std::span(&again, 1));
    EXPECT_NE(book.man.find(999'999), nullptr);
}

// Only id 100 offers UTREEXO among 21 entries. The pick is random, so a single matching answer
// could be luck; twenty in a row show that the service list is consulted first. Asking for a
// service nobody has must still give an address, or a node would be unable to connect at all.
TEST(AddressBook, ChoosesByServiceBeforeFallingBack) {
    Book book;
    std::vector<LocalAddress> in;
    for (std::uint32_t i = 0; i < 20; ++i) in.push_back(LocalAddress{ipv4_n(i), kNow, {}, kFull, i + 1});
    in.push_back(entry("9.9.9.9:8333", 100, kFull | sf::UTREEXO, AddressState::tried(kNow)));
    book.man.push_addresses(in);
    for (int i = 0; i < 20; ++i) {
        const auto got = book.man.get_address_to_connect(sf::UTREEXO, false);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, 100u);
    }
    // Nobody offers COMPACT_FILTERS: some address is still offered.
    EXPECT_TRUE(book.man.get_address_to_connect(sf::COMPACT_FILTERS, false).has_value());
}

// Covers both ways to get no address: an empty book, and a book whose entries are all unusable.
// The second argument switches to the feeler pick, which searches more widely but must respect
// banned and connected states as well.
TEST(AddressBook, NothingWhenEveryCandidateIsBannedOrConnected) {
    Book book;
    EXPECT_FALSE(book.man.get_address_to_connect(sf::NONE, false).has_value());
    const std::vector<LocalAddress> in = {entry("8.8.8.8:8333", 1), entry("8.8.4.4:8333", 2)};
    book.man.push_addresses(in);
    book.man.update_set_state(1, AddressState::banned(kNow + 86'400));
    book.man.update_set_state(2, AddressState::connected());
    EXPECT_FALSE(book.man.get_address_to_connect(sf::NONE, false).has_value());
    EXPECT_FALSE(book.man.get_address_to_connect(sf::NONE, true).has_value());
}

// Follows one ban through its whole life: set, past its expiry, saved, read back, and lifted by a
// state change.
TEST(AddressBook, BanHoldsItsExpiryUntilLifted) {
    tarvenix::testing::TempDir dir;
    Book book;
    const auto e = entry("8.8.8.8:8333", 1, kFull, AddressState::tried(kNow));
    book.man.push_addresses(std::span(&e, 1));
    const std::uint64_t until = kNow + 86'400;
    book.man.update_set_state(1, AddressState::banned(until));
    // The book never offers a banned address, also past its expiry: lifting it is a state change.
    *book.now = until + 1;
    EXPECT_FALSE(book.man.get_address_to_connect(sf::NONE, false).has_value());
    EXPECT_FALSE(book.man.get_address_to_connect(sf::NONE, true).has_value());

    const auto path = dir.path() / "peers.json";
    // Saved with the clock already past the expiry. The stored ban must keep its original time and
    // must not be dropped or rewritten, unlike a connected state, which changes on saving.
    ASSERT_TRUE(write_addresses_file(path, book.man.get_all_addresses(), *book.now).has_value());
    Rng rng(2);
    const auto back = read_addresses_file(path, rng);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].state, AddressState::banned(until));

    // Lifting the ban makes the address available at once, without pushing it again, so the entry
    // stayed in the book during the ban.
    book.man.update_set_state(1, AddressState::never_tried());
    const auto got = book.man.get_address_to_connect(sf::NONE, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 1u);
}

// The wait is strict: at exactly 600 seconds after the failure the address is still held back, and
// at 601 it is offered. No state change happens in between, so the choice itself has to compare
// the failure time with the clock.
TEST(AddressBook, FailedAddressComesBackAfterMoreThan600Seconds) {
    Book book;
    const auto e = entry("8.8.8.8:8333", 1, kFull, AddressState::tried(kNow));
    book.man.push_addresses(std::span(&e, 1));
    book.man.update_set_state(1, AddressState::failed(kNow));
    *book.now = kNow + 600;
    EXPECT_FALSE(book.man.get_address_to_connect(sf::NONE, false).has_value());
    *book.now = kNow + 601;
    const auto got = book.man.get_address_to_connect(sf::NONE, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 1u);
}

// No entry offers UTREEXO, yet the feeler pick returns each of the eight addresses at some point.
// If the picks are uniform, the chance that 200 draws miss one of eight is about 8 * (7/8)^200,
// roughly 2 in 10^11, and the fixed seed keeps the outcome the same between runs.
TEST(AddressBook, FeelerPicksFromTheWholeBook) {
    Book book;
    std::vector<LocalAddress> in;
    for (std::uint32_t i = 0; i < 8; ++i) in.push_back(LocalAddress{ipv4_n(i), kNow, {}, kFull, i + 1});
    book.man.push_addresses(in);
    std::set<std::size_t> seen;
    for (int i = 0; i < 200; ++i) seen.insert(book.man.get_address_to_connect(sf::UTREEXO, true)->first);
    EXPECT_EQ(seen.size(), 8u);
}

// Walks one entry through its states and checks three indexes after the steps: the good list, the
// good list per service, and the plain list per service. The plain list follows the services
// alone, while the other two follow the state as well.
TEST(AddressBook, StateChangesMaintainTheGoodLists) {
    Book book;
    const auto e = entry("8.8.8.8:8333", 7, kFull | sf::UTREEXO | sf::COMPACT_FILTERS);
    book.man.push_addresses(std::span(&e, 1));
    EXPECT_FALSE(book.man.good_addresses().contains(7));
    EXPECT_TRUE(book.man.peers_by_service(sf::UTREEXO)->contains(7));
    // Here the result itself is tested, not its contents: with no good peer seen for a service
    // there is no list to return. Callers have to check before they dereference.
    EXPECT_FALSE(book.man.good_peers_by_service(sf::UTREEXO));

    book.man.update_set_state(7, AddressState::tried(kNow));
    EXPECT_TRUE(book.man.good_addresses().contains(7));
    for (std::uint64_t s : {sf::UTREEXO, sf::NONE, sf::COMPACT_FILTERS})
        EXPECT_TRUE(book.man.good_peers_by_service(s)->contains(7));

    *book.now = kNow + 50;
    // The connected state carries no time of its own, so the manager stamps last_connected from
    // its clock, which was moved to kNow + 50 just before.
    book.man.update_set_state(7, AddressState::connected());
    EXPECT_EQ(book.man.find(7)->last_connected, kNow + 50);
    EXPECT_EQ(book.man.find(7)->state, AddressState::connected());

    // A failure takes the id out of both good indexes. The per-service good list still exists
    // afterwards, now without this id, and the plain list keeps it so the address can be retried.
    book.man.update_set_state(7, AddressState::failed(kNow + 60));
    EXPECT_FALSE(book.man.good_addresses().contains(7));
    for (std::uint64_t s : {sf::UTREEXO, sf::NONE, sf::COMPACT_FILTERS}) {
        EXPECT_FALSE(book.man.good_peers_by_service(s)->contains(7));
        EXPECT_TRUE(book.man.peers_by_service(s)->contains(7));
    }

    // Made good again first, because the ban has to be seen removing it from the good list; after
    // the failure it was no longer there.
    book.man.update_set_state(7, AddressState::tried(kNow + 70));
    book.man.update_set_state(7, AddressState::banned(kNow + 86'400));
    EXPECT_FALSE(book.man.good_addresses().contains(7));
    EXPECT_TRUE(book.man.good_peers_by_service(sf::UTREEXO)->contains(7));  // only the good list changes
    EXPECT_EQ(book.man.find(7)->state, AddressState::banned(kNow + 86'400));
}

// A change of services has to move the id between the service lists, in both directions. When the
// new flags no longer meet the rule that push_addresses applies, the entry is removed completely.
TEST(AddressBook, ServiceFlagUpdates) {
    Book book;
    const auto e = entry("8.8.8.8:8333", 7, kFull, AddressState::tried(kNow));
    book.man.push_addresses(std::span(&e, 1));
    book.man.update_set_service_flag(7, kFull | sf::UTREEXO);
    EXPECT_EQ(book.man.find(7)->services, kFull | sf::UTREEXO);
    EXPECT_TRUE(book.man.peers_by_service(sf::UTREEXO)->contains(7));
    // Dropping UTREEXO removes the id from that list, but the list itself remains and can still be
    // dereferenced.
    book.man.update_set_service_flag(7, kFull);
    EXPECT_FALSE(book.man.peers_by_service(sf::UTREEXO)->contains(7));

    // This is 0x9, the same value that is refused on entry. The entry disappears from the table
    // and also from the good and per-service lists, so no index keeps a stale id.
    book.man.update_set_service_flag(7, sf::NETWORK | sf::WITNESS);  // lacks NETWORK_LIMITED
    EXPECT_EQ(book.man.find(7), nullptr);
    EXPECT_FALSE(book.man.good_addresses().contains(7));
    EXPECT_FALSE(book.man.peers_by_service(sf::NONE)->contains(7));
    EXPECT_FALSE(book.man.good_peers_by_service(sf::NONE)->contains(7));
}

// Both rounds use 15 tried entries, five of them with COMPACT_FILTERS, and differ only in the
// number of UTREEXO peers. Two are enough and one is not, so the outcome turns on that count
// alone.
TEST(AddressBook, EnoughAddresses) {
    for (std::size_t utreexo : {2u, 1u}) {
        Book book;
        std::vector<LocalAddress> in;
        // Indexes 0 to 4 get COMPACT_FILTERS and the following ones UTREEXO, so no peer has both.
        // With utreexo = 2 these are 5 and 6, with 1 only 5.
        for (std::uint32_t i = 0; i < 15; ++i) {
            std::uint64_t s = kFull;
            if (i < 5) s |= sf::COMPACT_FILTERS;
            if (i >= 5 && i < 5 + utreexo) s |= sf::UTREEXO;
            in.push_back(LocalAddress{ipv4_n(i), kNow, AddressState::tried(kNow), s, i + 1});
        }
        book.man.push_addresses(in);
        EXPECT_EQ(book.man.enough_addresses(), utreexo == 2) << utreexo;
    }
}

// The four IPv4 entries cover four different states and give counts of 2 and 1, so one of them is
// in neither number. The connected IPv6 entry lands in the second number and the Tor v3 entry in
// the first. Networks without entries still have a slot, with zero counts.
TEST(AddressBook, ConnectionStatsPerNetwork) {
    Book book;
    const std::vector<LocalAddress> in = {
        entry("8.8.8.8:8333", 1),
        entry("8.8.4.4:8333", 2, kFull, AddressState::tried(kNow)),
        entry("9.9.9.9:8333", 3, kFull, AddressState::banned(kNow)),
        entry("1.1.1.1:8333", 4, kFull, AddressState::failed(kNow)),
        entry("[2a01::1]:8333", 5, kFull, AddressState::connected()),
        LocalAddress{{AddrV2::tor_v3({3}), 9050}, kNow, {}, kFull, 6},
    };
    book.man.push_addresses(in);
    const auto stats = book.man.get_connection_stats();
    EXPECT_EQ(stats[0], (ConnectionCounts{2, 1}));
    EXPECT_EQ(stats[1], (ConnectionCounts{0, 1}));
    EXPECT_EQ(stats[2], (ConnectionCounts{1, 0}));
    EXPECT_EQ(stats[3], (ConnectionCounts{}));
    EXPECT_EQ(stats[4], (ConnectionCounts{}));
    // All six entries carry the same services, so a result of two shows that this query looks at
    // more than the service bits.
    const auto good = book.man.get_addresses_by_service(sf::NONE);
    ASSERT_EQ(good.size(), 2u);
}

// This form is for display only. It leaves out the brackets around IPv6, so the port cannot be
// told from the last group, and it shows a Tor address as unknown. The socket address type has its
// own to_string, which keeps the brackets.
TEST(LocalAddressForms, DisplayWithoutBrackets) {
    EXPECT_EQ(entry("[2001:db8::1]:8333", 1).to_string(), "2001:db8::1:8333");
    EXPECT_EQ(entry("1.2.3.4:18333", 1).to_string(), "1.2.3.4:18333");
    EXPECT_EQ((LocalAddress{{AddrV2::tor_v3({}), 9050}}).to_string(), "unknown:9050");
}

// Times reported by other peers are kept only inside a window. Up to 600 seconds ahead of the
// clock is accepted, one second more is not, and 100,000,000 or 0 is too old to believe. Rejected
// times become five days ago: 1,700,000,000 - 432,000 = 1,699,568,000. Services are stored as
// given, since the filtering happens when the entry is pushed.
TEST(LocalAddressForms, GossipedTimesAreClamped) {
    Rng rng(1);
    const auto a = sock("8.8.8.8:8333");
    const std::uint64_t five_days_ago = kNow - 5 * 86'400;
    EXPECT_EQ(LocalAddress::from_peer(a, kNow - 3600, 9, kNow, rng).last_connected, kNow - 3600);
    EXPECT_EQ(LocalAddress::from_peer(a, kNow + 600, 9, kNow, rng).last_connected, kNow + 600);
    EXPECT_EQ(LocalAddress::from_peer(a, kNow + 601, 9, kNow, rng).last_connected, five_days_ago);
    EXPECT_EQ(LocalAddress::from_peer(a, 100'000'000, 9, kNow, rng).last_connected, five_days_ago);
    EXPECT_EQ(LocalAddress::from_peer(a, 0, 9, kNow, rng).last_connected, five_days_ago);
    const auto e = LocalAddress::from_peer(a, kNow, 9, kNow, rng);
    EXPECT_EQ(e.services, 9u);
    EXPECT_EQ(e.state, AddressState::never_tried());
}

// ---- stored form ------------------------------------------------------------------------------

TEST(DiskForm, CompactJsonOfEveryKindAndState) {
    // The arrays are zero except for one end, the first byte here and the last byte of key, so a
    // reversed or shifted byte order would show in the JSON.
    std::array<std::uint8_t, 10> v2{};
    v2[0] = 1;
    std::array<std::uint8_t, 32> key{};
    key[31] = 255;
    // One entry for each storable address kind, with every state used at least once and one
    // missing id. sock is used only for its address part; the fc00 text comes out as CJDNS because
    // the parser goes by the prefix.
    const std::vector<DiskLocalAddress> entries = {
        {AddrV2::ipv4({1, 2, 3, 4}), 10, AddressState::tried(11), 1033, 8333, 5},
        {sock("[2001:db8::1]").address, 12, AddressState::never_tried(), 9, 18333, std::nullopt},
        {AddrV2::tor_v2(v2), 0, AddressState::banned(13), 0, 1, 6},
        {AddrV2::tor_v3(key), 0, AddressState::failed(14), 0, 2, 7},
        {sock("[fc00::2]").address, 0, AddressState::connected(), 0, 3, 8},
        {AddrV2::i2p(key), 0, AddressState::never_tried(), 0, 0, 9},
    };
    const std::string zeros31 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
    // States with a time are written as an object such as {"Tried":11} and the others as a plain
    // string. Byte-array kinds become number lists, and a missing id is written as null.
    const std::string want =
        R"([{"address":{"V4":"1.2.3.4"},"last_connected":10,"state":{"Tried":11},"services":1033,"port":8333,"id":5},)"
        R"({"address":{"V6":"2001:db8::1"},"last_connected":12,"state":"NeverTried","services":9,"port":18333,"id":null},)"
        R"({"address":{"OnionV2":[1,0,0,0,0,0,0,0,0,0]},"last_connected":0,"state":{"Banned":13},"services":0,"port":1,"id":6},)"
        R"({"address":{"OnionV3":[)" + zeros31 + R"(,255]},"last_connected":0,"state":{"Failed":14},"services":0,"port":2,"id":7},)"
        R"({"address":{"Cjdns":"fc00::2"},"last_connected":0,"state":"Connected","services":0,"port":3,"id":8},)"
        R"({"address":{"I2p":[)" + zeros31 + R"(,255]},"last_connected":0,"state":"NeverTried","services":0,"port":0,"id":9}])";
    // Compared as exact text, so field order and the absence of spaces are part of the format.
    // Reading the same text back must give equal entries, which covers the other direction.
    EXPECT_EQ(dump_disk_addresses(entries), want);
    const auto back = parse_disk_addresses(want);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, entries);
}

TEST(DiskForm, SavingTurnsConnectedIntoTriedAndUnknownIntoLoopback) {
    LocalAddress connected = entry("8.8.8.8:8333", 3, kFull, AddressState::connected(), 5);
    const auto d = DiskLocalAddress::from_local(connected, kNow);
    EXPECT_EQ(d.state, AddressState::tried(kNow));
    EXPECT_EQ(d.id, std::optional<std::size_t>(3));
    const LocalAddress unknown{{*AddrV2::from_bip155(77, Bytes{1, 2}), 5}, 1, {}, 0, 4};
    EXPECT_EQ(DiskLocalAddress::from_local(unknown, kNow).address, AddrV2::ipv4({127, 0, 0, 1}));
}

TEST(DiskForm, ReaderIsStrictAboutShapeButNotLayout) {
    // Left without its closing brace on purpose, so that each row can add further fields before
    // closing it. The last use never closes it and serves as the truncated input.
    const std::string good = R"({"address":{"V4":"1.2.3.4"},"last_connected":1,"state":"NeverTried","services":9,"port":2)";
    struct Case {
        std::string json;
        bool ok;
    };
    // Accepted rows vary what may differ: a missing or null id, an unknown extra field with nested
    // values, another field order, and white space. Refused rows break one rule each, such as a
    // repeated or missing field, an unknown kind or state, a number that is quoted, negative or
    // fractional, port 65536, byte 256, or a byte list of the wrong length.
    const std::vector<Case> cases = {
        {"[" + good + "}]", true},
        {"[" + good + ",\"id\":null}]", true},
        {"[" + good + ",\"id\":4,\"extra\":[1,{\"x\":2}]}]", true},
        {R"( [ { "port" : 2 , "services":9, "state":{"Tried":3}, "last_connected":1,
               "address":{"V6":"::1"} } ] )", true},
        {"[]", true},
        {"[" + good + ",\"port\":3}]", false},
        {R"([{"address":{"V4":"1.2.3.4","V4":"1.2.3.4"},"last_connected":1,"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"V4":"1.2.3.4"},"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"V5":"1.2.3.4"},"last_connected":1,"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"V4":"1.2.3.4"},"last_connected":1,"state":"Sleeping","services":9,"port":2}])", false},
        {R"([{"address":{"V4":"1.2.3.4"},"last_connected":1,"state":{"Tried":"3"},"services":9,"port":2}])", false},
        {R"([{"address":{"V4":"1.2.3.4"},"last_connected":-1,"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"V4":"1.2.3.4"},"last_connected":1.5,"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"V4":"1.2.3.4"},"last_connected":1,"state":"NeverTried","services":9,"port":65536}])", false},
        {R"([{"address":{"V4":"::1"},"last_connected":1,"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"OnionV3":[1,2]},"last_connected":1,"state":"NeverTried","services":9,"port":2}])", false},
        {R"([{"address":{"OnionV2":[256,0,0,0,0,0,0,0,0,0]},"last_connected":1,"state":"NeverTried","services":9,"port":2}])", false},
        {"[" + good + ",\"id\":\"4\"}]", false},
        {"{}", false},
        {"[" + good, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto got = parse_disk_addresses(c.json);
        EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    }
}

// Two entries without ids must not end up with the same one, because the book skips an entry whose
// id is already taken and the second address would be lost. Both draw from the same generator,
// which moves on between the calls.
TEST(DiskForm, AbsentIdBecomesRandom) {
    const auto parsed = parse_disk_addresses(
        R"([{"address":{"V4":"1.2.3.4"},"last_connected":1,"state":"NeverTried","services":9,"port":2},
            {"address":{"V4":"1.2.3.5"},"last_connected":1,"state":"NeverTried","services":9,"port":2}])");
    ASSERT_TRUE(parsed.has_value());
    Rng rng(5);
    EXPECT_NE((*parsed)[0].to_local(rng).id, (*parsed)[1].to_local(rng).id);
}

TEST(AddressFiles, SaveAndReloadPeersAndAnchors) {
    tarvenix::testing::TempDir dir;
    Book book;
    const std::vector<LocalAddress> in = {
        entry("8.8.8.8:8333", 1, kFull, AddressState::tried(kNow - 5)),
        entry("[2a01:4f9::1]:8333", 2, kFull | sf::UTREEXO, AddressState::connected()),
        LocalAddress{{AddrV2::tor_v3({9}), 9050}, kNow, AddressState::failed(kNow - 1), kFull, 3},
    };
    book.man.push_addresses(in);
    // The peers and the anchors share one format and one pair of functions, so the same checks run
    // for both names.
    for (const char* name : {"peers.json", "anchors.json"}) {
        const auto path = dir.path() / name;
        ASSERT_TRUE(write_addresses_file(path, book.man.get_all_addresses(), kNow + 10).has_value());
        // Saving goes through a neighbouring file with .tmp added to its name, and that file must
        // be gone once the save has succeeded.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / (std::string(name) + ".tmp")));

        Rng rng(1);
        const auto back = read_addresses_file(path, rng);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        Book reloaded;
        reloaded.man.push_addresses(*back);
        ASSERT_EQ(reloaded.man.size(), 3u);
        // Tried and failed entries must come back equal in every field. The connected one is
        // compared by state only, since saving turns it into tried at the time passed to the
        // writer, kNow + 10.
        EXPECT_EQ(*reloaded.man.find(1), in[0]);
        EXPECT_EQ(reloaded.man.find(2)->state, AddressState::tried(kNow + 10));
        EXPECT_EQ(*reloaded.man.find(3), in[2]);

        // The file is exactly the compact stored form.
        std::ifstream f(path);
        // The extra parentheses around the first iterator keep the compiler from reading this line
        // as a function declaration.
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<DiskLocalAddress> disk;
        // Rebuilds the expected text with the same save time as the write above. With another time
        // the connected entry would differ and the comparison would fail.
        for (const auto& e : book.man.get_all_addresses()) disk.push_back(DiskLocalAddress::from_local(e, kNow + 10));
        EXPECT_EQ(text, dump_disk_addresses(disk));
    }
}

TEST(AddressFiles, CorruptOrMissingFileIsReportedAndChangesNothing) {
    tarvenix::testing::TempDir dir;
    Book book;
    const auto e = entry("8.8.8.8:8333", 1, kFull, AddressState::tried(kNow));
    book.man.push_addresses(std::span(&e, 1));
    const auto path = dir.path() / "peers.json";
    ASSERT_TRUE(write_addresses_file(path, book.man.get_all_addresses(), kNow).has_value());

    // A truncated copy, as a crash in the middle of a plain write would leave it.
    std::string text;
    {
        std::ifstream f(path);
        text.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    const auto broken = dir.path() / "broken.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(broken) << text.substr(0, text.size() / 2);
    Rng rng(1);
    const auto got = read_addresses_file(broken, rng);
    ASSERT_FALSE(got.has_value());
    // The kind lets a caller tell damaged content from a file that cannot be opened, which is
    // reported as Io below.
    EXPECT_EQ(got.error().kind(), WireError::Kind::Serialization);
    EXPECT_EQ(book.man.size(), 1u);

    const auto missing = read_addresses_file(dir.path() / "absent.json", rng);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), WireError::Kind::Io);

    // Writing into a folder that does not exist fails and leaves the old file whole.
    EXPECT_FALSE(write_addresses_file(dir.path() / "no" / "peers.json", book.man.get_all_addresses(), kNow));
    // A stale temporary file from an interrupted save does not disturb the next one.
    std::ofstream(dir.path() / "peers.json.tmp") << "garbage";
    // Saving an empty list replaces the earlier content completely, and the result reads back as a
    // valid empty list, not as an error.
    ASSERT_TRUE(write_addresses_file(path, {}, kNow).has_value());
    const auto empty = read_addresses_file(path, rng);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// ---- built-in peers ---------------------------------------------------------------------------

TEST(FixedPeers, EveryNetworkListParsesInTheStoredForm) {
    // Listed in the order of kAllNetworks: mainnet, testnet, testnet4, signet, regtest. A change
    // to a built-in list needs the matching number changed here, and the mainnet count also in the
    // next test.
    const std::array<std::size_t, 5> sizes = {699, 103, 96, 58, 1};
    for (std::size_t n = 0; n < 5; ++n) {
        const auto net = bitcoin::kAllNetworks[n];
        SCOPED_TRACE(std::string(bitcoin::network_name(net)));
        const auto parsed = parse_disk_addresses(fixed_peers_json(net));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->size(), sizes[n]);
        for (const DiskLocalAddress& d : *parsed) {
            EXPECT_TRUE(d.address.kind() == AddrKind::Ipv4 || d.address.kind() == AddrKind::Ipv6);
            // Built-in peers are stored as tried, so they count as good as soon as they are added.
            // They have no id, so ids are assigned when the lists are loaded.
            EXPECT_EQ(d.state.kind(), K::Tried);
            EXPECT_EQ(d.services, kFull);
            EXPECT_FALSE(d.id.has_value());
            if (net == bitcoin::Network::Testnet) {
                EXPECT_EQ(d.port, 18333);
            }
            if (net == bitcoin::Network::Testnet4) {
                EXPECT_EQ(d.port, 48333);
            }
        }
    }
}

// A count of 699 after the push means that no mainnet entry was lost to the filters, to a repeated
// address, to a clash of random ids or to the size limit.
TEST(FixedPeers, AddedThroughTheUsualFilters) {
    Book main_book;
    main_book.man.add_fixed_addresses(bitcoin::Network::Bitcoin);
    EXPECT_EQ(main_book.man.size(), 699u);
    EXPECT_EQ(main_book.man.good_addresses().size(), 699u);
    Book regtest;
    regtest.man.add_fixed_addresses(bitcoin::Network::Regtest);
    EXPECT_EQ(regtest.man.size(), 0u);  // the loopback entry is not routable
}

}  // namespace
}  // namespace tarvenix::wire
