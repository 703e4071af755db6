// A simulated Utreexo bridge peer: a listener on 127.0.0.1 (port chosen at run time) that
// serves one chain to whoever connects, in plain framing, BIP324 as responder, or either
// (told apart by the plain protocol's first 16 bytes). It answers the handshake, headers,
// blocks, transactions, "getuproof", compact filters and their headers (types 0 and 1),
// addresses and pings, asks for announced transactions, and can push headers and "inv" on
// its own. A behaviour profile makes it lie, stall or flood. Every message in or out is
// logged with its time, so tests can wait for and assert on them.
//
// Each connection runs on a thread of its own; stop() (or the destructor) ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bitcoin/network.hpp"
#include "bridge/chain.hpp"
#include "bridge/codec.hpp"
#include "bridge/detail/loopback.hpp"
#include "rt/time.hpp"
#include "wire/p2p_wire/network_message.hpp"

namespace tarvenix::bridge {

// NETWORK, WITNESS, COMPACT_FILTERS, P2P_V2, UTREEXO and UTREEXO_ARCHIVE.
inline constexpr std::uint64_t kBridgeServices = 0x1 | 0x8 | 0x40 | 0x800 | 0x1000 | 0x2000;

enum class TransportMode : std::uint8_t { V1, V2, Either };

enum class BlockLie : std::uint8_t {
    None,
    BadMerkleRoot,    // a transaction altered under the real header
    Mutated,          // the last transaction repeated: for an odd count above one the merkle
                      // root stays the same, yet the block is invalid
    StrippedWitness,  // sent without witness data although a witness block was asked for
};
enum class ProofLie : std::uint8_t { None, TamperedHash, WrongLeafAmount, MissingLeafData };
enum class StateLie : std::uint8_t { None, WrongRoot, Malformed };
enum class Flood : std::uint8_t {
    None,
    Inv,        // one "inv" of 500 block hashes
    AddrV2,     // one "addrv2" of 1,001 entries
    CFHeaders,  // "cfheaders" answers with 2,001 filter hashes
    Messages,   // tens of thousands of small messages at once
    Malformed,  // thousands of accumulator states cut one byte short and filter headers
                // for the tip, none of them asked for
};

struct Profile {
    bool no_version = false;
    bool no_verack = false;
    bool ignore_getdata = false;
    bool ignore_getuproof = false;
    bool ignore_getheaders = false;
    bool ignore_getcfilters = false;
    bool ignore_ping = false;
    // Every answer waits this long first.
    std::chrono::milliseconds delay{0};
    // Message latency on a test clock: each message is handled only once `latency_clock` has
    // moved on by `latency` since it came in, so every answer, the handshake's included,
    // leaves that much later on that clock. A node reading the same clock measures exactly
    // this, however loaded the machine; the test moves the clock (and keeps it alive while
    // the persona runs). Messages still held when the peer goes are dropped.
    std::chrono::milliseconds latency{0};
    const rt::Clock* latency_clock = nullptr;
    // The connection closes once this many blocks were sent on it.
    std::optional<std::size_t> disconnect_after_blocks;
    BlockLie block_lie = BlockLie::None;
    ProofLie proof_lie = ProofLie::None;
    StateLie state_lie = StateLie::None;
    // The lies above only for the block at this height, or for every block from `lie_from`
    // on (all blocks when neither is set).
    std::optional<std::uint32_t> lie_height;
    std::optional<std::uint32_t> lie_from;
    // What a WrongRoot lie flips in the first root byte, so that personas can lie apart.
    std::uint8_t lie_salt = 1;
    // Right after the handshake: the tip's block, its "uproof" and its accumulator state,
    // none of them asked for.
    bool unrequested = false;
    // How many times that unrequested burst is sent.
    std::size_t unrequested_repeat = 1;
    // Every block asked for is sent twice in a row.
    bool blocks_twice = false;
    // The header at this height goes out in "headers" answers with its target bits altered.
    std::optional<std::uint32_t> bad_header;
    Flood flood = Flood::None;
};

struct PersonaOptions {
    std::string name = "bridge";
    std::uint64_t services = kBridgeServices;
    TransportMode transport = TransportMode::Either;
    Profile profile;
    // Answered to "getaddr": as "addrv2" to peers that sent "sendaddrv2", else as "addr"
    // (IPv4 entries only). A zero time stamp is sent as the current time.
    std::vector<wire::AddrV2Entry> addresses;
    bitcoin::Network network = bitcoin::Network::Regtest;
};

enum class Direction : std::uint8_t { In, Out };

struct LogEntry {
    std::chrono::steady_clock::time_point time;
    std::uint64_t connection = 0;
    Direction direction = Direction::In;
    // The message's command, or "@accept" and "@close" for the connection itself.
    std::string command;
    Bytes payload;
};

class MessageLog {
public:
    void add(LogEntry entry);
    std::vector<LogEntry> entries() const;
    std::size_t count(Direction direction, const std::string& command) const;
    // The n-th (from 1) entry of this direction and command, waiting up to `limit` for it.
    std::optional<LogEntry> wait_for(Direction direction, const std::string& command,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10),
                                     std::size_t nth = 1) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<LogEntry> entries_;
};

class Persona {
public:
    Persona(std::shared_ptr<const Chain> chain, PersonaOptions options);
    ~Persona();
    Persona(const Persona&) = delete;
    Persona& operator=(const Persona&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    const PersonaOptions& options() const { return options_; }
    const MessageLog& log() const { return log_; }
    // Its Tor v3 name (a key derived from its name), for the onion-mapping proxy, and the
    // same as a gossip entry.
    std::string onion_name() const;
    wire::AddrV2Entry onion_entry(std::uint16_t port) const;

    // Serves this chain from now on (to connections already open as well).
    void set_chain(std::shared_ptr<const Chain> chain);
    std::shared_ptr<const Chain> chain() const;
    // Unsolicited, to every connection past its handshake: headers of the blocks above
    // `from`, or an "inv" of these block hashes.
    void push_headers(std::uint32_t from);
    void push_block_inv(std::span<const bitcoin::uint256> hashes);
    // Unsolicited too: the witness block at `height`, and the basic filters of these heights
    // in the order given.
    void push_block(std::uint32_t height);
    void push_filters(std::span<const std::uint32_t> heights);
    // Keeps `tx` for "getdata" and announces its txid to every connection past its handshake.
    void announce_transaction(const bitcoin::Transaction& tx);
    // Transactions received from peers.
    std::vector<bitcoin::Transaction> received_transactions() const;
    // Connections open now, and those of them past their handshake (that pushes reach).
    std::size_t connections() const;
    std::size_t ready_connections() const;

    void stop();

private:
    struct Connection;
    void accept_loop();
    void serve(const std::shared_ptr<Connection>& c);
    bool handshake_transport(Connection& c);
    std::optional<RawMessage> read(Connection& c);
    bool send(Connection& c, RawMessage m);
    bool fill(Connection& c);
    void handle(Connection& c, const RawMessage& m);
    void after_handshake(Connection& c);
    void answer_getdata(Connection& c, const RawMessage& m);
    void answer_getcfilters(Connection& c, const RawMessage& m);
    void answer_getcfheaders(Connection& c, const RawMessage& m);
    void flood(Connection& c);
    bool lies_about(std::uint32_t height) const;
    void pause(std::chrono::milliseconds d);
    // The serving loop of a persona with a latency.
    void serve_late(Connection& c);
    void for_each_ready(const std::function<void(Connection&)>& f);

    PersonaOptions options_;
    std::array<std::uint8_t, 4> magic_;
    mutable std::mutex mutex_;  // chain_, pool_, received_, connections_
    std::shared_ptr<const Chain> chain_;
    std::map<bitcoin::uint256, bitcoin::Transaction> pool_;
    std::vector<bitcoin::Transaction> received_;
    std::list<std::shared_ptr<Connection>> connections_;
    std::list<std::thread> threads_;
    MessageLog log_;
    detail::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
    std::thread acceptor_;
};

}  // namespace tarvenix::bridge
