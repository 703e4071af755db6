/*
 * Plays a Bitcoin peer that serves blocks, filters and Utreexo proofs from a chain, and that can
 * be told to delay, stay silent, lie or flood. One thread accepts connections and each connection
 * gets its own, which settles the transport and then loops over reading, logging and handling
 * messages. Other threads may push messages to connections whose handshake is done. A mutex guards
 * the shared chain, pool and lists, and each connection has another for its sending side; where
 * both are held, the shared one is taken first.
 */
#include "bridge/persona.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>

#include "bip324/handshake.hpp"
#include "bitcoin/hash.hpp"
#include "bridge/filters.hpp"
#include "wire/p2p_wire/onion.hpp"

namespace tarvenix::bridge {

namespace {

constexpr std::size_t kMaxHeaders = 2000;
constexpr std::size_t kMaxFilters = 1000;
constexpr std::size_t kMaxFilterHashes = 2000;
// The bit in an inventory type that asks for witness data. It has to be masked off before the type
// is compared.
constexpr std::uint32_t kWitnessFlag = 1u << 30;

RawMessage raw(const wire::NetworkMessage& m) { return {std::string(wire::command_of(m)), wire::encode_payload(m)}; }

// Gives nullopt both for a payload that does not decode and for one that decodes to another
// message type, so callers need a single test.
template <class M>
std::optional<M> decode(const RawMessage& m) {
    auto decoded = wire::decode_payload(m.command, m.payload);
    if (!decoded) return std::nullopt;
    if (auto* wanted = std::get_if<M>(&*decoded)) return std::move(*wanted);
    return std::nullopt;
}

bool write_all(int fd, ByteSpan bytes) { return detail::write_exact(fd, bytes.data(), bytes.size()); }

// Takes the block by value, so clearing the witnesses leaves the chain's own copy alone.
bitcoin::Block without_witness(bitcoin::Block block) {
    for (auto& tx : block.txdata)
        for (auto& in : tx.inputs) in.witness.clear();
    return block;
}

// The key is just the SHA-256 of the name, so one name always gives the same address.
wire::OnionV3Addr onion_of(const std::string& name) {
    wire::OnionV3Addr onion;
    onion.key = bitcoin::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    return onion;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- log ----

void MessageLog::add(LogEntry entry) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into it.
    cv_.notify_all();
}

std::vector<LogEntry> MessageLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t MessageLog::count(Direction direction, const std::string& command) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
        return e.direction == direction && e.command == command;
    }));
}

// Counts matches from 1, so nth = 2 waits for the second one. Each wake-up scans the log from its
// start, which means that entries added before the call count as well. When the limit passes
// without a match the result is empty.
std::optional<LogEntry> MessageLog::wait_for(Direction direction, const std::string& command,
                                             std::chrono::milliseconds limit, std::size_t nth) const {
    std::unique_lock lock(mutex_);
    std::optional<LogEntry> found;
    cv_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& e : entries_)
            if (e.direction == direction && e.command == command && ++seen == nth) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

// ---- connections ----

struct Persona::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::mutex write_mutex;  // the socket's sending side, the encryptor and `closed`
    bool closed = false;
    // Set once the encrypted handshake is complete. While it is empty, both read and send use the
    // plain framing.
    std::optional<bip324::Session> session;
    // Bytes received but not yet consumed. The handshake leaves its surplus here for read to pick
    // up.
    Bytes pending;
    // Atomic because the serving thread sets it while pushing threads test it.
    std::atomic<bool> ready{false};
    std::int32_t their_version = 0;
    bool wants_addrv2 = false;
    // Grows only while the profile sets a block limit for disconnecting.
    std::size_t blocks_sent = 0;
};

Persona::Persona(std::shared_ptr<const Chain> chain, PersonaOptions options)
    : options_(std::move(options)), magic_(bitcoin::message_start(options_.network)), chain_(std::move(chain)) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

Persona::~Persona() { stop(); }

void Persona::stop() {
    // Only the first caller does the work; a later one returns at once, without waiting for the
    // threads.
    if (stopping_.exchange(true)) return;
    listener_.wake();
    pause_cv_.notify_all();
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) {
            std::lock_guard w(c->write_mutex);
            // Shutdown, unlike close, wakes a blocked recv and leaves the descriptor to the
            // serving thread. A closed one is skipped because its number may already belong to
            // another socket.
            if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    // The acceptor goes first because it is what adds to threads_; afterwards the list can be
    // walked without the lock. The joins must also stay outside mutex_, which each serving thread
    // needs to remove its connection.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
}

std::string Persona::onion_name() const { return onion_of(options_.name).as_human_readable(); }

// Network id 4 is Tor v3. The time is left at zero, which the answer to getaddr replaces with the
// current time.
wire::AddrV2Entry Persona::onion_entry(std::uint16_t port) const {
    const auto key = onion_of(options_.name).key;
    return {0, options_.services, 4, Bytes(key.begin(), key.end()), port};
}

// An answer under way keeps the chain it started with, since each caller of chain() holds its own
// shared pointer.
void Persona::set_chain(std::shared_ptr<const Chain> chain) {
    std::lock_guard lock(mutex_);
    chain_ = std::move(chain);
}

std::shared_ptr<const Chain> Persona::chain() const {
    std::lock_guard lock(mutex_);
    return chain_;
}

std::vector<bitcoin::Transaction> Persona::received_transactions() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t Persona::connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t Persona::ready_connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->ready.load(); }));
}

// Copies the list under the lock and calls f without it, because sending can block on a slow peer.
// The shared pointers keep a connection alive if its thread removes it meanwhile; send then finds
// it closed and returns false.
void Persona::for_each_ready(const std::function<void(Connection&)>& f) {
    std::vector<std::shared_ptr<Connection>> ready;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_)
            if (c->ready) ready.push_back(c);
    }
    for (auto& c : ready) f(*c);
}

// Here `from` is the last height left out: 100 sends the headers from 101 on, up to 2000 of them.
void Persona::push_headers(std::uint32_t from) {
    const auto chain = this->chain();
    std::vector<bitcoin::BlockHeader> headers;
    for (std::uint32_t h = from + 1; h <= chain->height() && headers.size() < kMaxHeaders; ++h)
        headers.push_back(chain->at(h).block.header);
    for_each_ready([&](Connection& c) { send(c, raw(wire::HeadersMsg{headers})); });
}

void Persona::push_block_inv(std::span<const bitcoin::uint256> hashes) {
    std::vector<wire::Inventory> items;
    for (const auto& h : hashes) items.push_back({wire::kInvBlock, h});
    for_each_ready([&](Connection& c) { send(c, raw(wire::InvMsg{items})); });
}

void Persona::push_block(std::uint32_t height) {
    const auto chain = this->chain();
    const RawMessage block = raw(wire::BlockMsg{chain->at(height).block});
    for_each_ready([&](Connection& c) { send(c, block); });
}

void Persona::push_filters(std::span<const std::uint32_t> heights) {
    const auto chain = this->chain();
    std::vector<RawMessage> filters;
    for (const std::uint32_t h : heights)
        filters.push_back(raw(wire::CFilterMsg{{0, chain->at(h).hash, chain->at(h).filter}}));
    for_each_ready([&](Connection& c) {
        // The first failed send ends the run for that connection only.
        for (const RawMessage& f : filters)
            if (!send(c, f)) return;
    });
}

void Persona::announce_transaction(const bitcoin::Transaction& tx) {
    const auto id = tx.txid();
    {
        std::lock_guard lock(mutex_);
        // The transaction enters the pool before it is announced, so a getdata that comes back at
        // once can already be answered.
        pool_[id] = tx;
    }
    for_each_ready([&](Connection& c) { send(c, raw(wire::InvMsg{{{wire::kInvTx, id}}})); });
}

void Persona::accept_loop() {
    while (!stopping_) {
        const int fd = listener_.accept();
        if (fd < 0) break;
        auto c = std::make_shared<Connection>();
        c->id = next_id_++;
        c->fd = fd;
        std::lock_guard lock(mutex_);
        // Has to be tested under mutex_. stop() sets the flag and then walks the list under the
        // same lock, so a new connection is either in the list by then or turned away here.
        // Otherwise a thread could be left in recv with nobody to wake it, and the join would
        // hang.
        if (stopping_) {
            ::close(fd);
            break;
        }
        connections_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

void Persona::serve(const std::shared_ptr<Connection>& c) {
    // Names starting with "@" mark events in the log that are not messages.
    log_.add({std::chrono::steady_clock::now(), c->id, Direction::In, "@accept", {}});
    if (handshake_transport(*c)) {
        if (options_.profile.latency_clock) {
            serve_late(*c);
        } else {
            while (!stopping_) {
                auto m = read(*c);
                if (!m) break;
                log_.add({std::chrono::steady_clock::now(), c->id, Direction::In, m->command, m->payload});
                handle(*c, *m);
            }
        }
    }
    {
        // Flag and close change together under the sending lock, so neither send nor stop() can
        // use the descriptor after its number has been freed.
        std::lock_guard w(c->write_mutex);
        c->closed = true;
        ::close(c->fd);
    }
    {
        std::lock_guard lock(mutex_);
        connections_.remove(c);
    }
    // Logged after the removal, so a test that waits for this entry no longer finds the connection
    // counted.
    log_.add({std::chrono::steady_clock::now(), c->id, Direction::In, "@close", {}});
}

void Persona::serve_late(Connection& c) {
    // Messages are read as they come, on a thread of their own, so that each is timed from
    // its arrival even while an earlier one is still held.
    const rt::Clock& clock = *options_.profile.latency_clock;
    std::mutex mutex;
    std::condition_variable arrival;
    std::deque<std::pair<RawMessage, rt::SteadyTime>> arrived;
    bool ended = false;
    std::thread reader([&] {
        while (!stopping_) {
            auto m = read(c);
            if (!m) break;
            // Due times are taken on arrival. Two messages that come together are therefore due
            // together, rather than one latency after the other, and the queue stays in order as
            // long as the clock does not run back.
            const rt::SteadyTime due = clock.now() + options_.profile.latency;
            log_.add({std::chrono::steady_clock::now(), c.id, Direction::In, m->command, m->payload});
            std::lock_guard lock(mutex);
            arrived.emplace_back(std::move(*m), due);
            arrival.notify_all();
        }
        std::lock_guard lock(mutex);
        ended = true;
        arrival.notify_all();
    });
    for (;;) {
        std::unique_lock lock(mutex);
        // The test clock wakes nobody: look again every millisecond until the test has moved it.
        while (!stopping_ && !ended && (arrived.empty() || clock.now() < arrived.front().second))
            arrival.wait_for(lock, std::chrono::milliseconds(1));
        // Once the peer has gone, what it asked for can no longer be answered.
        if (stopping_ || ended) break;
        // The message leaves the queue and the lock is dropped before handling, which may pause or
        // block on the socket; the reader can go on queueing meanwhile.
        RawMessage m = std::move(arrived.front().first);
        arrived.pop_front();
        lock.unlock();
        handle(c, m);
    }
    {
        std::lock_guard w(c.write_mutex);
        ::shutdown(c.fd, SHUT_RDWR);  // ends a read still waiting
    }
    // The reader works on this function's local variables, so it must have ended before they go
    // out of scope.
    reader.join();
}

bool Persona::fill(Connection& c) {
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    // Zero means the peer has closed its side and a negative value is an error; both end the
    // connection.
    if (n <= 0) return false;
    c.pending.insert(c.pending.end(), chunk, chunk + n);
    return true;
}

// Settles which transport the peer speaks and returns false when the connection should be dropped.
// In V1 mode nothing is read. Otherwise the first bytes decide, and an encrypted start is taken
// through the handshake until a session exists.
bool Persona::handshake_transport(Connection& c) {
    if (options_.transport == TransportMode::V1) return true;
    // The plain protocol's first 16 bytes: the magic and "version" padded to 12 bytes.
    Bytes v1_prefix(magic_.begin(), magic_.end());
    const char version[12] = "version";
    v1_prefix.insert(v1_prefix.end(), version, version + 12);
    const auto looks_plain = [&] {
        const std::size_t n = std::min(c.pending.size(), v1_prefix.size());
        return std::equal(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(n), v1_prefix.begin());
    };
    // Stops at the first byte that differs, so an encrypted peer is usually recognised without
    // waiting for all 16 bytes.
    while (c.pending.size() < v1_prefix.size() && looks_plain())
        if (!fill(c)) return false;
    // Nothing has been consumed yet: the matched bytes stay in pending, where read parses them as
    // the start of a header. A plain peer is dropped when only the encrypted transport is allowed.
    if (looks_plain()) return options_.transport == TransportMode::Either;

    auto key = bip324::EllSwiftKey::generate();
    if (!key) return false;
    bip324::Responder responder(magic_, std::move(*key));
    Bytes input = std::exchange(c.pending, {});
    for (;;) {
        auto used = responder.receive(input);
        if (!used) return false;
        // Written before the completion test, because the step that completes the handshake may
        // also leave output the peer is waiting for.
        if (!write_all(c.fd, responder.take_output())) return false;
        if (responder.is_complete()) {
            // The count refers to the latest input only. What follows it already belongs to the
            // encrypted packets and goes back to pending.
            c.pending.assign(input.begin() + static_cast<std::ptrdiff_t>(*used), input.end());
            break;
        }
        // The responder is given each byte once, so the whole input is dropped before the next
        // chunk is fetched.
        input.clear();
        if (!fill(c)) return false;
        input = std::exchange(c.pending, {});
    }
    c.session.emplace(std::move(responder).into_session());
    return true;
}

// Returns the next whole message, or nullopt when the peer has gone or sent something malformed;
// callers end the connection in both cases.
std::optional<RawMessage> Persona::read(Connection& c) {
    if (c.session) {
        for (;;) {
            ByteSpan input(c.pending);
            auto packet = c.session->reader.read(input);
            // The reader moves the view past what it took, and the same number of bytes is dropped
            // here: with 100 pending and 30 left in the view, the first 70 go.
            c.pending.erase(c.pending.begin(), c.pending.end() - static_cast<std::ptrdiff_t>(input.size()));
            if (!packet) return std::nullopt;
            // An inner empty result means that no packet is ready yet, so more bytes are fetched
            // and the loop runs again.
            if (*packet) return parse_v2_contents((*packet)->contents());
            if (!fill(c)) return std::nullopt;
        }
    }
    while (c.pending.size() < kFrameHeaderSize)
        if (!fill(c)) return std::nullopt;
    // The header is checked before the payload is awaited, which bounds how much a peer can make
    // pending grow.
    const auto header = parse_frame_header(magic_, ByteSpan(c.pending).first(kFrameHeaderSize));
    if (!header) return std::nullopt;
    while (c.pending.size() < kFrameHeaderSize + header->length)
        if (!fill(c)) return std::nullopt;
    const ByteSpan payload = ByteSpan(c.pending).subspan(kFrameHeaderSize, header->length);
    if (!checksum_matches(*header, payload)) return std::nullopt;
    // The payload is only a view into pending, so it has to be copied before the erase below.
    RawMessage out{header->command, Bytes(payload.begin(), payload.end())};
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize + header->length));
    return out;
}

// One lock covers encryption, logging and writing. The packet cipher depends on order, so packets
// must reach the socket in the order they were encrypted, even when a push and an answer meet.
bool Persona::send(Connection& c, RawMessage m) {
    std::lock_guard w(c.write_mutex);
    if (c.closed) return false;
    Bytes bytes;
    if (c.session) {
        auto packet = c.session->send.encrypt(v2_contents(m));
        if (!packet) return false;
        bytes = std::move(*packet);
    } else {
        bytes = frame_v1(magic_, m);
    }
    // Logged before the write, so a test that reacts to the message arriving already finds its
    // entry. A write that then fails leaves the entry in place.
    log_.add({std::chrono::steady_clock::now(), c.id, Direction::Out, std::move(m.command), std::move(m.payload)});
    return write_all(c.fd, bytes);
}

// Waits on a condition variable rather than sleeping, so that stopping can cut a long delay short.
void Persona::pause(std::chrono::milliseconds d) {
    if (d.count() == 0) return;
    std::unique_lock lock(pause_mutex_);
    pause_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

// A single lie_height takes precedence over lie_from, and with neither set every height counts.
// With lie_from at 100, height 99 is answered truthfully and 100 is not. Which lie is told, if
// any, is chosen by the callers.
bool Persona::lies_about(std::uint32_t height) const {
    const Profile& p = options_.profile;
    if (p.lie_height) return *p.lie_height == height;
    return !p.lie_from || height >= *p.lie_from;
}

// Answers one message on the connection's serving thread. The chain is fetched once at the top, so
// a set_chain in the middle can't mix two chains in the branches that use it. Commands without a
// branch get no answer, though they are already in the log.
void Persona::handle(Connection& c, const RawMessage& m) {
    const Profile& p = options_.profile;
    const auto chain = this->chain();
    if (m.command == "version") {
        const auto theirs = decode<wire::VersionMsg>(m);
        if (!theirs || p.no_version) return;
        c.their_version = theirs->value.version;
        wire::VersionMessage v;
        v.services = options_.services;
        v.timestamp = unix_now();
        v.receiver = theirs->value.sender;
        v.sender.services = options_.services;
        // The IPv4-mapped form of 127.0.0.1.
        v.sender.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        v.nonce = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
        v.user_agent = "/tarvenix-bridge:0.1/" + options_.name + "/";
        v.start_height = static_cast<std::int32_t>(chain->height());
        v.relay = true;
        send(c, raw(wire::VersionMsg{v}));
        // BIP155 wants this between version and verack, so it must stay between the two sends.
        // Peers below version 70016 don't get it.
        if (c.their_version >= 70016) send(c, raw(wire::SendAddrV2Msg{}));
        if (!p.no_verack) send(c, raw(wire::VerackMsg{}));
        return;
    }
    if (m.command == "verack") {
        // A persona that withheld part of its handshake never marks the connection ready, so the
        // pushes pass it by as well.
        if (p.no_verack || p.no_version) return;
        // Set before after_handshake runs, so pushed messages may come between the ones sent
        // there.
        c.ready = true;
        after_handshake(c);
        return;
    }
    if (m.command == "sendaddrv2") {
        c.wants_addrv2 = true;
        return;
    }
    if (m.command == "getheaders") {
        const auto request = decode<wire::GetHeadersMsg>(m);
        if (!request || p.ignore_getheaders) return;
        pause(p.delay);
        auto headers = chain->headers_after(request->value.locator, request->value.stop_hash);
        // The height is looked up before the bit is flipped. The flip changes the header's hash,
        // so the following header no longer links to it.
        if (p.bad_header)
            for (auto& header : headers)
                if (chain->height_of(header.hash()) == p.bad_header) header.bits ^= 1;
        send(c, raw(wire::HeadersMsg{std::move(headers)}));
        return;
    }
    if (m.command == "getdata") {
        answer_getdata(c, m);
        return;
    }
    if (m.command == "getuproof") {
        const auto request = decode_getuproof(m.payload);
        if (!request || p.ignore_getuproof) return;
        const auto height = chain->height_of(request->block_hash);
        if (!height) return;
        // A copy, so a lie alters this answer and not the chain.
        UproofContent proof = uproof_of(chain->at(*height));
        if (lies_about(*height)) {
            switch (p.proof_lie) {
                case ProofLie::None: break;
                case ProofLie::TamperedHash:
                    // A proof without hashes has nothing to tamper with and goes out unchanged;
                    // the leaf lies below do the same for a block without leaves.
                    if (!proof.hashes.empty()) {
                        auto bytes = proof.hashes[0].bytes();
                        bytes[0] ^= 1;
                        proof.hashes[0] = Hash(bytes);
                    }
                    break;
                case ProofLie::WrongLeafAmount:
                    if (!proof.leaf_data.empty()) proof.leaf_data[0].amount += 1;
                    break;
                case ProofLie::MissingLeafData:
                    if (!proof.leaf_data.empty()) proof.leaf_data.pop_back();
                    break;
            }
        }
        pause(p.delay);
        send(c, {"uproof", encode_uproof(proof)});
        return;
    }
    if (m.command == "getcfilters") {
        answer_getcfilters(c, m);
        return;
    }
    if (m.command == "getcfheaders") {
        answer_getcfheaders(c, m);
        return;
    }
    if (m.command == "getaddr") {
        pause(p.delay);
        const auto now = static_cast<std::uint32_t>(unix_now());
        std::vector<wire::AddrV2Entry> entries = options_.addresses;
        for (auto& e : entries) e.time = e.time == 0 ? now : e.time;
        if (c.wants_addrv2) {
            send(c, raw(wire::AddrV2Msg{entries}));
        } else {
            std::vector<wire::AddrEntry> plain;
            for (const auto& e : entries) {
                // This older message is filled with IPv4 entries only, written in mapped form; all
                // others are left out.
                if (e.network_id != 1 || e.address.size() != 4) continue;
                wire::NetAddress a{e.services, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, e.port};
                std::copy(e.address.begin(), e.address.end(), a.ip.begin() + 12);
                plain.push_back({e.time, a});
            }
            send(c, raw(wire::AddrMsg{plain}));
        }
        return;
    }
    if (m.command == "ping") {
        const auto ping = decode<wire::PingMsg>(m);
        if (!ping || p.ignore_ping) return;
        pause(p.delay);
        send(c, raw(wire::PongMsg{ping->value}));
        return;
    }
    if (m.command == "inv") {
        const auto inv = decode<wire::InvMsg>(m);
        if (!inv) return;
        std::vector<wire::Inventory> wanted;
        {
            std::lock_guard lock(mutex_);
            // Asks only for transactions found in neither the pool nor the chain; announced blocks
            // are ignored. The lock ends before the send, so a slow peer does not hold up other
            // threads.
            for (const auto& item : inv->value)
                if ((item.type & ~kWitnessFlag) == wire::kInvTx && !pool_.contains(item.hash) &&
                    !chain->transaction(item.hash))
                    wanted.push_back(item);
        }
        if (!wanted.empty()) send(c, raw(wire::GetDataMsg{wanted}));
        return;
    }
    if (m.command == "tx") {
        const auto tx = decode<wire::TxMsg>(m);
        if (!tx) return;
        // The received list keeps order and repeats, while the pool holds one entry for each txid.
        std::lock_guard lock(mutex_);
        received_.push_back(tx->value);
        pool_[tx->value.txid()] = tx->value;
    }
}

void Persona::after_handshake(Connection& c) {
    const Profile& p = options_.profile;
    if (p.unrequested) {
        const auto chain = this->chain();
        const BlockRecord& tip = chain->tip();
        for (std::size_t i = 0; i < p.unrequested_repeat && !stopping_; ++i) {
            send(c, raw(wire::BlockMsg{tip.block}));
            send(c, {"uproof", encode_uproof(uproof_of(tip))});
            // Filter type 1 carries the accumulator state at the block instead of a filter.
            send(c, raw(wire::CFilterMsg{{1, tip.hash, encode_acc_state(tip.leaves, tip.roots)}}));
        }
    }
    // The CFHeaders flood is left out because it takes effect in the answer to getcfheaders.
    if (p.flood != Flood::None && p.flood != Flood::CFHeaders) flood(c);
}

void Persona::flood(Connection& c) {
    switch (options_.profile.flood) {
        case Flood::Inv: {
            // Spreads the index over two hash bytes to keep all 500 hashes distinct: 300 gives 2c
            // 01.
            std::vector<wire::Inventory> items(500);
            for (std::size_t i = 0; i < items.size(); ++i) {
                items[i].type = wire::kInvBlock;
                items[i].hash.bytes[0] = static_cast<std::uint8_t>(i);
                items[i].hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
            }
            send(c, raw(wire::InvMsg{items}));
            break;
        }
        case Flood::AddrV2: {
            // One more than the 1000 entries that an addrv2 message may hold.
            std::vector<wire::AddrV2Entry> entries(1001);
            for (std::size_t i = 0; i < entries.size(); ++i)
                entries[i] = {static_cast<std::uint32_t>(unix_now()), 1, 1,
                              Bytes{10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 8333};
            send(c, raw(wire::AddrV2Msg{entries}));
            break;
        }
        case Flood::Messages:
            // These answer no ping. A failed send or stop() ends the run early.
            for (std::uint64_t i = 0; i < 200'000 && !stopping_; ++i)
                if (!send(c, raw(wire::PongMsg{i}))) break;
            break;
        case Flood::Malformed: {
            const auto chain = this->chain();
            const BlockRecord& tip = chain->tip();
            Bytes state = encode_acc_state(tip.leaves, tip.roots);
            // Dropping one byte leaves a length that is no longer 8 plus a multiple of 32.
            state.pop_back();
            wire::CFHeaders headers;
            headers.filter_type = 0;
            headers.stop_hash = tip.hash;
            // Needs a chain with at least one block above height 0.
            headers.previous_filter_header = chain->at(chain->height() - 1).filter_header;
            headers.filter_hashes = {filter_hash(tip.filter)};
            for (std::uint64_t i = 0; i < 5'000 && !stopping_; ++i)
                if (!send(c, raw(wire::CFilterMsg{{1, tip.hash, state}})) || !send(c, raw(wire::CFHeadersMsg{headers})))
                    break;
            break;
        }
        case Flood::None:
        case Flood::CFHeaders: break;
    }
}

void Persona::answer_getdata(Connection& c, const RawMessage& m) {
    const Profile& p = options_.profile;
    const auto request = decode<wire::GetDataMsg>(m);
    if (!request || p.ignore_getdata) return;
    const auto chain = this->chain();
    // One pause for the whole request, however many items it names.
    pause(p.delay);
    std::vector<wire::Inventory> missing;
    for (const auto& item : request->value) {
        const bool witness = (item.type & kWitnessFlag) != 0;
        const std::uint32_t kind = item.type & ~kWitnessFlag;
        if (kind == wire::kInvBlock) {
            const auto height = chain->height_of(item.hash);
            if (!height) {
                missing.push_back(item);
                continue;
            }
            bitcoin::Block block = chain->at(*height).block;
            bool strip = !witness;
            if (lies_about(*height)) {
                switch (p.block_lie) {
                    case BlockLie::None: break;
                    // Changes the transaction's id while the header stays as it is, so the merkle
                    // root no longer fits. The block must have a first transaction with an output.
                    case BlockLie::BadMerkleRoot: block.txdata[0].outputs[0].value -= 1; break;
                    // The merkle tree pairs an odd last entry with itself, so repeating the last
                    // of three transactions leaves the root unchanged although the block differs.
                    // With an even number the root changes.
                    case BlockLie::Mutated: block.txdata.push_back(block.txdata.back()); break;
                    case BlockLie::StrippedWitness: strip = true; break;
                }
            }
            if (strip) block = without_witness(std::move(block));
            if (p.blocks_twice && !send(c, raw(wire::BlockMsg{block}))) return;
            if (!send(c, raw(wire::BlockMsg{std::move(block)}))) return;
            // Counts requested blocks, not messages, so a block sent twice counts once. With a
            // limit of 2 the second block still goes out, then the rest of the request is left
            // unanswered.
            if (p.disconnect_after_blocks && ++c.blocks_sent >= *p.disconnect_after_blocks) {
                // Taking the sending lock keeps the shutdown from cutting into a message another
                // thread is writing. The serving thread then closes the socket once its read
                // fails.
                std::lock_guard w(c.write_mutex);
                ::shutdown(c.fd, SHUT_RDWR);
                return;
            }
        } else if (kind == wire::kInvTx) {
            std::optional<bitcoin::Transaction> tx;
            {
                std::lock_guard lock(mutex_);
                // Looks in the chain first and then in the pool, copying the result so that it
                // outlives the lock.
                if (const auto* t = chain->transaction(item.hash)) tx = *t;
                else if (const auto it = pool_.find(item.hash); it != pool_.end()) tx = it->second;
            }
            if (!tx) {
                missing.push_back(item);
                continue;
            }
            if (!witness)
                for (auto& in : tx->inputs) in.witness.clear();
            send(c, raw(wire::TxMsg{*tx}));
        } else {
            missing.push_back(item);
        }
    }
    // Everything not found goes into a single message after the items that were.
    if (!missing.empty()) send(c, raw(wire::NotFoundMsg{missing}));
}

void Persona::answer_getcfilters(Connection& c, const RawMessage& m) {
    const Profile& p = options_.profile;
    const auto request = decode<wire::GetCFiltersMsg>(m);
    if (!request || p.ignore_getcfilters) return;
    const auto chain = this->chain();
    const auto stop = chain->height_of(request->value.stop_hash);
    if (!stop) return;
    pause(p.delay);
    if (request->value.filter_type == 1) {
        // For this type only the stop block matters and the start height is not used.
        const BlockRecord& r = chain->at(*stop);
        Bytes state = encode_acc_state(r.leaves, r.roots);
        switch (lies_about(*stop) ? p.state_lie : StateLie::None) {
            case StateLie::None: break;
            // Byte 8 is the first byte of the first root, behind the leaf count; without roots the
            // count itself is altered. Different salts give different wrong states, and a salt of
            // zero changes nothing.
            case StateLie::WrongRoot: state[state.size() > 8 ? 8 : 0] ^= p.lie_salt; break;
            case StateLie::Malformed: state.pop_back(); break;
        }
        send(c, raw(wire::CFilterMsg{{1, r.hash, std::move(state)}}));
        return;
    }
    if (request->value.filter_type != 0) return;
    // At most 1000 filters go out: from 5 with a stop at 2000, the last one is 1004. A start above
    // the stop sends none.
    for (std::uint32_t h = request->value.start_height; h <= *stop && h - request->value.start_height < kMaxFilters; ++h)
        if (!send(c, raw(wire::CFilterMsg{{0, chain->at(h).hash, chain->at(h).filter}}))) return;
}

void Persona::answer_getcfheaders(Connection& c, const RawMessage& m) {
    const Profile& p = options_.profile;
    const auto request = decode<wire::GetCFHeadersMsg>(m);
    if (!request || p.ignore_getcfilters || request->value.filter_type != 0) return;
    const auto chain = this->chain();
    const auto stop = chain->height_of(request->value.stop_hash);
    const std::uint32_t start = request->value.start_height;
    if (!stop || start > *stop) return;
    pause(p.delay);
    wire::CFHeaders out;
    out.filter_type = 0;
    out.stop_hash = request->value.stop_hash;
    // Height 0 has no header before it, so the default value takes its place.
    out.previous_filter_header = start == 0 ? bitcoin::uint256{} : chain->at(start - 1).filter_header;
    for (std::uint32_t h = start; h <= *stop && out.filter_hashes.size() < kMaxFilterHashes; ++h)
        out.filter_hashes.push_back(filter_hash(chain->at(h).filter));
    // Repeats the last hash until there are 2001, one above the usual limit. There is always one
    // to repeat, since start is not above stop.
    if (p.flood == Flood::CFHeaders)
        while (out.filter_hashes.size() <= kMaxFilterHashes) out.filter_hashes.push_back(out.filter_hashes.back());
    send(c, raw(wire::CFHeadersMsg{out}));
}

}  // namespace tarvenix::bridge
