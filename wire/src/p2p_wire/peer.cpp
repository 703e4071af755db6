/*
 * Runs one peer connection as two coroutines. The reader side turns transport input into
 * timestamped queue items; the peer task sends its version, completes the handshake, then serves
 * node requests and peer messages from one loop and reports results to the node. Periodic checks
 * follow each handled event and enforce the time-outs and the message rate. Writes run in a
 * spawned coroutine while the task keeps accepting node requests, which are held back for later.
 * When the loop ends, the node is told and the reader is stopped.
 */
#include "wire/p2p_wire/peer.hpp"

#include <deque>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/select.hpp"

namespace tarvenix::wire {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// The lowest version that is offered SendAddrV2Msg; 70001 itself qualifies.
constexpr std::uint32_t kAddrV2Version = 70001;
// Counts only the block entries of one inv. The entry that reaches 500 ends the connection, after
// 499 have been passed on.
constexpr std::size_t kMaxInvBlocks = 500;
// Exactly 1000 entries are accepted; 1001 end the connection.
constexpr std::size_t kMaxAddrV2 = 1000;
constexpr std::size_t kMaxFilterHashes = 2000;
// An average over the whole connection, not a limit on short bursts.
constexpr std::uint64_t kMaxMessagesPerSecond = 10'000;
constexpr std::int64_t kFeeFilterRate = 1000;
constexpr auto kInvInterval = std::chrono::seconds(30);
constexpr auto kAddrV2Interval = std::chrono::seconds(10);

// The peer chooses the timestamp passed as a, so the difference can leave the 64-bit range, where
// a plain subtraction would be undefined. Overflow with a negative b can only go upwards and gives
// the maximum; otherwise it gives the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// The field holds 16 bytes, so an IPv4 address goes in as its IPv4-mapped IPv6 form. An address
// without an IP gets the mapped unspecified address and keeps the default port.
NetAddress net_address(const LocalAddress& address) {
    NetAddress a;
    a.services = address.services;
    if (auto ip = address.get_net_address()) {
        const auto v6 = ip->is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip->to_v4()) : ip->to_v6();
        a.ip = v6.to_bytes();
        a.port = address.address.port;
    } else {
        a.ip = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::any()).to_bytes();
    }
    return a;
}

bool is_block_item(std::uint32_t type) {
    return type == kInvBlock || type == kInvCompactBlock || type == kInvWitnessBlock;
}

// Moves forward only: SentVersion once our version is written, SentVerack when theirs has been
// handled, Connected when their verack arrives. Node requests other than Shutdown are dropped
// before Connected.
enum class HandshakeState { None, SentVersion, SentVerack, Connected };

// State of one connection, used by a single coroutine and therefore without locks. The spawned
// write touches writer_ alone, and write waits for it to finish before returning.
class Peer {
public:
    // Both throttle times start one full interval in the past, so the first inv and the first
    // addrv2 are accepted at once. The clock is kept by reference and must outlive the peer.
    Peer(PeerConfig config, PeerChannels channels, WriteTransport writer, const rt::Clock& clock, std::uint64_t seed)
        : config_(std::move(config)),
          ch_(std::move(channels)),
          writer_(std::move(writer)),
          clock_(clock),
          random_(seed),
          start_(clock.now()),
          last_message_(start_),
          last_addrv2_(start_ - kAddrV2Interval),
          last_inv_(start_ - kInvInterval) {}

    // The node learns only that the peer is gone; why is returned to the task's runner.
    rt::Task<Result<void, PeerError>> read_loop() {
        auto result = co_await peer_loop_inner();
        // All ends of the loop, orderly or failed, pass through here, so the node gets one
        // Disconnected per run.
        send_to_node(peer_message::Disconnected{config_.address.id}, clock_.now());
        (void)writer_.shutdown();
        // The reader may be waiting on the socket or on a full queue; this signal ends it in
        // either case.
        ch_.reader_stop.send(true);
        co_return result;
    }

private:
    using Outcome = Result<void, PeerError>;

    // Sends our version without waiting for the peer's, then handles one event at a time until an
    // error or a shutdown.
    rt::Task<Outcome> peer_loop_inner() {
        VersionMessage v;
        v.version = kProtocolVersion;
        v.services = kOwnServices;
        v.timestamp = static_cast<std::int64_t>(clock_.unix_now());
        v.receiver = net_address(config_.address);
        v.sender.services = kOwnServices;
        v.sender.ip = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()).to_bytes();
        v.sender.port = 38332;
        v.nonce = random_.next_u64();
        v.user_agent = config_.user_agent;
        v.start_height = static_cast<std::int32_t>(config_.own_height);
        v.relay = false;
        {
            NetworkMessage reply = VersionMsg{v};
            if (auto w = co_await write(std::move(reply)); !w) co_return w;
        }
        // Peer messages stay in the reader queue until the loop below starts, so handle_message
        // does not meet the state None. The handshake time-out counts from the end of this write.
        state_ = HandshakeState::SentVersion;
        sent_version_at_ = clock_.now();

        // The wait uses the real steady clock, whereas the checks use clock_. The tick makes sure
        // the checks run on a silent connection too.
        auto deadline = steady_clock::now() + config_.timings.tick;
        for (;;) {
            auto event = co_await next_event(deadline);
            using Which = decltype(event)::Which;
            if (event.which == Which::First) {
                if (event.first.status == rt::RecvStatus::Closed) co_return fail(PeerError(PeerError::Channel{}));
                if (auto r = co_await handle_node_request(std::move(*event.first.item)); !r) co_return r;
            } else if (event.which == Which::Second) {
                if (event.second.status == rt::RecvStatus::Closed) co_return fail(PeerError(PeerError::Channel{}));
                ReaderMessage& m = *event.second.item;
                // A read failure comes through the same queue as the messages, so those read
                // before it are handled first.
                if (auto* error = std::get_if<PeerError>(&m.value)) co_return fail(std::move(*error));
                if (auto r = co_await handle_message(std::move(std::get<NetworkMessage>(m.value)), m.time); !r)
                    co_return r;
            }
            // Tested after each event, because a Shutdown may arrive inside any nested write,
            // which then returns success and lets the callers unwind to this point.
            if (shutting_down_) co_return Outcome{};
            if (auto r = co_await periodic_checks(); !r) co_return r;
            deadline = steady_clock::now() + config_.timings.tick;
        }
    }

    using Event = rt::Selected<NodeRequest, ReaderMessage>;

    // Requests that arrived during a write come first, in the order the node sent them.
    rt::Task<Event> next_event(steady_clock::time_point deadline) {
        // The queue is read only when nothing is held. A request arriving while a held one is
        // written goes to the back, so the order is kept.
        if (held_requests_.empty()) co_return co_await rt::select(ch_.requests, ch_.reader, deadline, random_);
        Event held{Event::Which::First, {rt::RecvStatus::Item, std::move(held_requests_.front())}, {}};
        held_requests_.pop_front();
        co_return held;
    }

    rt::Task<Outcome> periodic_checks() {
        const auto now = clock_.now();
        const auto& t = config_.timings;
        // Without this limit a peer that stays connected but stops answering would hold its slot
        // indefinitely.
        if (ping_sent_ && now - *ping_sent_ > t.ping_timeout) co_return fail(PeerError(PeerError::PingTimeout{}));
        // Sends no second ping while one is unanswered. The idle time runs from when the last
        // message was read, whatever its kind.
        if (!ping_sent_ && now - last_message_ > t.idle_before_ping) {
            {
                NetworkMessage reply = PingMsg{random_.next_u64()};
                if (auto w = co_await write(std::move(reply)); !w) co_return w;
            }
            ping_sent_ = now;
        }
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
        // The first test avoids a division by zero in the first second. The division drops the
        // remainder: 30002 messages in 3 seconds give 10000 and pass, 30003 give 10001 and fail.
        if (whole_seconds >= 1 && message_count_ / static_cast<std::uint64_t>(whole_seconds) > kMaxMessagesPerSecond)
            co_return fail(PeerError(PeerError::TooManyMessages{}));
        if (state_ == HandshakeState::SentVersion && now - sent_version_at_ > t.handshake_timeout)
            co_return fail(PeerError(PeerError::UnexpectedMessage{}));
        co_return Outcome{};
    }

    rt::Task<Outcome> handle_message(NetworkMessage message, rt::SteadyTime received) {
        // The time at which the reader finished the message, so time spent in the queue does not
        // hide idleness.
        last_message_ = received;
        ++message_count_;
        switch (state_) {
            case HandshakeState::None:
            case HandshakeState::SentVersion: {
                auto* version = std::get_if<VersionMsg>(&message);
                // The first message must be the peer's version; anything else ends the connection.
                if (version == nullptr) co_return fail(PeerError(PeerError::UnexpectedMessage{}));
                co_return co_await handle_version(version->value);
            }
            case HandshakeState::SentVerack:
                if (std::holds_alternative<VerackMsg>(message)) {
                    state_ = HandshakeState::Connected;
                    // Sent only now, since the node may use the peer once its verack is in. The
                    // height is widened before its absolute value is taken: the lowest int32 gives
                    // 2147483648, which fits in uint32 but not in int32.
                    send_to_node(peer_message::PeerReady{config_.address.id, config_.kind, their_user_agent_,
                                                         their_services_, clock_offset_, their_version_,
                                                         static_cast<std::uint32_t>(std::llabs(
                                                             static_cast<long long>(their_start_height_))),
                                                         config_.peer_id, config_.transport},
                                 received);
                    co_return Outcome{};
                }
                // Feature messages are accepted between version and verack. Any kind not listed
                // here ends the connection.
                if (std::holds_alternative<SendAddrV2Msg>(message)) {
                    wants_addrv2_ = true;
                    co_return Outcome{};
                }
                if (std::holds_alternative<SendHeadersMsg>(message) || std::holds_alternative<WtxidRelayMsg>(message))
                    co_return Outcome{};
                co_return fail(PeerError(PeerError::UnexpectedMessage{}));
            case HandshakeState::Connected: co_return co_await handle_peer_message(std::move(message), received);
        }
        co_return Outcome{};
    }

    rt::Task<Outcome> handle_version(const VersionMessage& v) {
        their_services_ = v.services;
        their_user_agent_ = v.user_agent;
        their_version_ = static_cast<std::uint32_t>(v.version);
        their_start_height_ = v.start_height;
        // Their clock minus ours in seconds, so a positive offset means the peer is ahead.
        clock_offset_ = saturating_sub(v.timestamp, static_cast<std::int64_t>(clock_.unix_now()));
        // The offer has to go out before our verack: the protocol allows it only during the
        // handshake, and this code itself treats a later one as an error.
        if (their_version_ >= kAddrV2Version) {
            {
                NetworkMessage reply = SendAddrV2Msg{};
                if (auto w = co_await write(std::move(reply)); !w) co_return w;
            }
        }
        state_ = HandshakeState::SentVerack;
        NetworkMessage reply = VerackMsg{};
        co_return co_await write(std::move(reply));
    }

    rt::Task<Outcome> handle_peer_message(NetworkMessage message, rt::SteadyTime received) {
        const auto now = clock_.now();
        if (auto* inv = std::get_if<InvMsg>(&message)) {
            // An inv inside the interval is dropped whole and does not restart it: of messages at
            // 0, 20 and 40 seconds, those at 0 and 40 are processed.
            if (now - last_inv_ < kInvInterval) co_return Outcome{};
            last_inv_ = now;
            std::size_t blocks = 0;
            for (const auto& item : inv->value) {
                if (!is_block_item(item.type)) continue;
                if (++blocks == kMaxInvBlocks) co_return fail(PeerError(PeerError::MessageTooBig{}));
                send_to_node(peer_message::NewBlock{item.hash}, received);
            }
        } else if (auto* getdata = std::get_if<GetDataMsg>(&message)) {
            co_return co_await handle_get_data(getdata->value);
        } else if (auto* notfound = std::get_if<NotFoundMsg>(&message)) {
            for (const auto& item : notfound->value) send_to_node(peer_message::NotFound{item}, received);
        } else if (std::holds_alternative<GetBlocksMsg>(message)) {
            // No chain data is served from here, so this request and the next are answered with
            // empty lists instead of silence.
            NetworkMessage reply = InvMsg{};
            co_return co_await write(std::move(reply));
        } else if (std::holds_alternative<GetHeadersMsg>(message)) {
            NetworkMessage reply = HeadersMsg{};
            co_return co_await write(std::move(reply));
        } else if (auto* tx = std::get_if<TxMsg>(&message)) {
            send_to_node(peer_message::Transaction{std::move(tx->value)}, received);
        } else if (auto* block = std::get_if<BlockMsg>(&message)) {
            send_to_node(peer_message::Block{std::move(block->value)}, received);
        } else if (auto* headers = std::get_if<HeadersMsg>(&message)) {
            send_to_node(peer_message::Headers{std::move(headers->value)}, received);
        } else if (std::holds_alternative<SendHeadersMsg>(message)) {
            NetworkMessage reply = SendHeadersMsg{};
            co_return co_await write(std::move(reply));
        } else if (std::holds_alternative<GetAddrMsg>(message)) {
            if (wants_addrv2_) {
                NetworkMessage reply = AddrV2Msg{};
                co_return co_await write(std::move(reply));
            }
            NetworkMessage reply = AddrMsg{};
            co_return co_await write(std::move(reply));
        } else if (auto* ping = std::get_if<PingMsg>(&message)) {
            // The pong must repeat the value of the ping, by which the sender matches them.
            NetworkMessage reply = PongMsg{ping->value};
            co_return co_await write(std::move(reply));
        } else if (std::holds_alternative<PongMsg>(message)) {
            // Ends the time-out and allows periodic_checks to send the next ping.
            ping_sent_.reset();
        } else if (auto* cfilter = std::get_if<CFilterMsg>(&message)) {
            // Type 1 answers GetUtreexoState and type 0 answers GetFilter, the same numbers
            // request_message puts in the queries. Other types are dropped without an error.
            if (cfilter->value.filter_type == 1)
                send_to_node(peer_message::UtreexoState{std::move(cfilter->value.filter)}, received);
            else if (cfilter->value.filter_type == 0)
                send_to_node(peer_message::BlockFilter{cfilter->value.block_hash, std::move(cfilter->value.filter)},
                             received);
        } else if (auto* cfheaders = std::get_if<CFHeadersMsg>(&message)) {
            if (cfheaders->value.filter_hashes.size() > kMaxFilterHashes)
                co_return fail(PeerError(PeerError::MessageTooBig{}));
            if (cfheaders->value.filter_type != 0) co_return fail(PeerError(PeerError::UnexpectedMessage{}));
            send_to_node(peer_message::FilterHeaders{std::move(cfheaders->value)}, received);
        } else if (std::holds_alternative<FeeFilterMsg>(message)) {
            NetworkMessage reply = FeeFilterMsg{kFeeFilterRate};
            co_return co_await write(std::move(reply));
        } else if (auto* addrv2 = std::get_if<AddrV2Msg>(&message)) {
            if (addrv2->value.size() > kMaxAddrV2) co_return fail(PeerError(PeerError::MessageTooBig{}));
            const auto previous = last_addrv2_;
            // Updated even when the message is dropped, unlike last_inv_: of messages at 0, 8 and
            // 16 seconds only the first passes, since each later one comes 8 seconds after its
            // predecessor.
            last_addrv2_ = now;
            if (now - previous >= kAddrV2Interval)
                send_to_node(peer_message::Addr{std::move(addrv2->value)}, received);
        } else if (auto* unknown = std::get_if<UnknownMessage>(&message)) {
            // The answer to getuproof, which has no message type of its own. Other unknown
            // commands are ignored, but a proof that does not decode ends the connection.
            if (unknown->command == "uproof") {
                auto proof = decode_utreexo_proof(unknown->payload);
                if (!proof) co_return fail(PeerError(PeerError::Parse{proof.error()}));
                send_to_node(peer_message::UtreexoProofMsg{std::move(*proof)}, received);
            }
        } else if (std::holds_alternative<SendAddrV2Msg>(message)) {
            // Valid only before verack, where handle_message accepts it.
            co_return fail(PeerError(PeerError::UnexpectedMessage{}));
        }
        // Everything else is ignored.
        co_return Outcome{};
    }

    // Serves transactions from the pool, one write after another. Blocks and transactions not in
    // the pool are skipped without a reply.
    rt::Task<Outcome> handle_get_data(const std::vector<Inventory>& items) {
        for (const auto& item : items) {
            if (item.type != kInvTx && item.type != kInvWitnessTx) continue;
            // The pool's lock is held only for the lookup, not for the write.
            auto tx = ch_.mempool.get(item.hash);
            if (!tx) continue;
            {
                NetworkMessage reply = TxMsg{std::move(*tx)};
                if (auto w = co_await write(std::move(reply)); !w) co_return w;
            }
        }
        co_return Outcome{};
    }

    rt::Task<Outcome> handle_node_request(NodeRequest request) {
        namespace nr = node_request;
        if (std::holds_alternative<nr::Shutdown>(request)) {
            // Set before the socket is shut down, so no write starts afterwards and the loop ends
            // without an error.
            shutting_down_ = true;
            auto r = writer_.shutdown();
            if (!r) co_return fail(PeerError(std::move(r.error())));
            co_return Outcome{};
        }
        // The node asks only ready peers; anything earlier is dropped.
        if (state_ != HandshakeState::Connected) co_return Outcome{};
        co_return co_await write(request_message(std::move(request)));
    }

    // The message a request becomes (Shutdown is handled before).
    NetworkMessage request_message(NodeRequest request) {
        namespace nr = node_request;
        return std::visit(
            [&](auto& r) -> NetworkMessage {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, nr::GetBlock>) {
                    std::vector<Inventory> items;
                    // Plain asks for the block without witness data.
                    for (const auto& h : r.hashes) items.push_back({r.plain ? kInvBlock : kInvWitnessBlock, h});
                    return GetDataMsg{std::move(items)};
                } else if constexpr (std::is_same_v<R, nr::GetHeaders>) {
                    return GetHeadersMsg{{0, std::move(r.locator), {}}};
                } else if constexpr (std::is_same_v<R, nr::GetAddresses>) {
                    return GetAddrMsg{};
                } else if constexpr (std::is_same_v<R, nr::BroadcastTransaction>) {
                    // Only the txid is announced. A peer that wants the transaction asks with
                    // getdata, which handle_get_data answers from the pool.
                    return InvMsg{{{kInvTx, r.txid}}};
                } else if constexpr (std::is_same_v<R, nr::GetTransaction>) {
                    return GetDataMsg{{{kInvTx, r.txid}}};
                } else if constexpr (std::is_same_v<R, nr::SendAddresses>) {
                    return AddrV2Msg{std::move(r.entries)};
                } else if constexpr (std::is_same_v<R, nr::GetUtreexoState>) {
                    return GetCFiltersMsg{{1, r.height, r.block_hash}};
                } else if constexpr (std::is_same_v<R, nr::GetFilter>) {
                    return GetCFiltersMsg{{0, r.start_height, r.stop_hash}};
                } else if constexpr (std::is_same_v<R, nr::Ping>) {
                    // Starts the same time-out as an idle ping, so a ping asked for by the node
                    // also has to be answered.
                    ping_sent_ = clock_.now();
                    return PingMsg{random_.next_u64()};
                } else if constexpr (std::is_same_v<R, nr::GetBlockProof>) {
                    GetUtreexoProof g{r.block_hash, 7, std::move(r.first), std::move(r.second)};
                    return UnknownMessage{"getuproof", encode_get_utreexo_proof(g)};
                } else if constexpr (std::is_same_v<R, nr::GetFilterHeaders>) {
                    return GetCFHeadersMsg{{0, r.start_height, r.stop_hash}};
                } else {
                    // Makes a new request kind without a branch fail to compile. The return below
                    // merely satisfies the return type.
                    static_assert(std::is_same_v<R, nr::Shutdown>);
                    return PingMsg{random_.next_u64()};
                }
            },
            request);
    }

    // The write runs beside the task, which meanwhile keeps taking the node's requests: a peer
    // that stops reading holds the task no longer than the ping time-out, and a Shutdown ends
    // it at once. Closing the socket is what ends a write in progress.
    rt::Task<Outcome> write(NetworkMessage message) {
        // Success rather than an error, so that callers in the middle of a reply unwind quietly to
        // the loop.
        if (shutting_down_) co_return Outcome{};
        // Carries the one result of the spawned write. Its receiver is also how this function
        // learns that the write no longer uses writer_, which was passed by reference.
        auto [done_tx, done_rx] = rt::unbounded_queue<Result<void, TransportError>>();
        asio::co_spawn(co_await asio::this_coro::executor,
                       write_and_report(writer_, std::move(message), std::move(done_tx)), asio::detached);
        const auto started = clock_.now();
        Outcome ended;
        for (;;) {
            const auto tick = steady_clock::now() + config_.timings.tick;
            auto event = co_await rt::select(ch_.requests, done_rx, tick, random_);
            using Which = decltype(event)::Which;
            if (event.which == Which::Second) {
                // The writing coroutine ended without reporting a result.
                if (!event.second.item) co_return fail(PeerError(PeerError::Channel{}));
                if (!*event.second.item) co_return fail(PeerError(std::move(event.second.item->error())));
                co_return Outcome{};
            }
            if (event.which == Which::First) {
                if (event.first.status == rt::RecvStatus::Closed) {
                    ended = fail(PeerError(PeerError::Channel{}));
                    break;
                }
                if (std::holds_alternative<node_request::Shutdown>(*event.first.item)) {
                    shutting_down_ = true;
                    // Leaves ended at its default of success, since a requested shutdown is no
                    // failure of the peer.
                    break;
                }
                held_requests_.push_back(std::move(*event.first.item));
            }
            // Measured from the start of the write, so node requests arriving meanwhile do not
            // extend it. The tick wakes the loop for this test when nothing else happens.
            if (clock_.now() - started > config_.timings.ping_timeout) {
                ended = fail(PeerError(TransportError{TransportError::Io{std::make_error_code(std::errc::timed_out)}}));
                break;
            }
        }
        // Must come before the wait below: a write to a peer that does not read finishes only once
        // the socket is closed.
        writer_.close();
        (void)co_await done_rx.receive();  // the write has let go of the socket
        co_return ended;
    }

    // Static, with the message taken by value, so it lives in this coroutine's own frame and only
    // the writer is shared with the peer.
    static rt::Task<void> write_and_report(WriteTransport& writer, NetworkMessage message,
                                           rt::Sender<Result<void, TransportError>> done) {
        done.send(co_await writer.write_message(message));
    }

    // Tags the message with the peer's id. For network messages the time is when they were read,
    // not when they were handled.
    void send_to_node(PeerMessages message, rt::SteadyTime time) {
        (void)ch_.node(PeerNotification{config_.peer_id, std::move(message), time});
    }

    PeerConfig config_;
    PeerChannels ch_;
    WriteTransport writer_;
    const rt::Clock& clock_;
    rt::Random random_;

    // Members are initialised in declaration order, and the three times below are computed from
    // start_, so it must stay ahead of them.
    rt::SteadyTime start_;
    rt::SteadyTime last_message_;
    rt::SteadyTime last_addrv2_;
    rt::SteadyTime last_inv_;
    rt::SteadyTime sent_version_at_{};
    // Empty while no ping is waiting for its pong.
    std::optional<rt::SteadyTime> ping_sent_;
    HandshakeState state_ = HandshakeState::None;

    std::string their_user_agent_;
    std::uint64_t their_services_ = 0;
    std::int64_t clock_offset_ = 0;
    std::uint32_t their_version_ = 0;
    std::int32_t their_start_height_ = -1;
    std::uint64_t message_count_ = 0;
    bool wants_addrv2_ = false;
    bool shutting_down_ = false;
    // Requests taken from the queue while a write was in progress; next_event drains them before
    // it reads the queue again.
    std::deque<NodeRequest> held_requests_;
};

}  // namespace

// Reads until the transport fails or the peer task is gone. The failure is sent as the last item,
// so the peer learns the reason. Since the queue is bounded, a slow peer task holds up further
// reading from the socket instead of letting messages pile up.
rt::Task<void> MessageActor::run() {
    for (;;) {
        auto message = co_await reader_.read_message();
        const auto now = clock_->now();
        if (!message) {
            ReaderMessage failure{PeerError(std::move(message.error())), now};
            co_await to_peer_.send(std::move(failure));
            co_return;
        }
        ReaderMessage item{std::move(*message), now};
        // False means the receiving end is closed, so further reading would serve nobody.
        if (!co_await to_peer_.send(std::move(item))) co_return;
    }
}

// The receiver belongs in the PeerChannels of the same connection, and the actor goes to
// run_reader.
std::pair<MessageActor, rt::Receiver<ReaderMessage>> create_actors(ReadTransport reader, const rt::Clock& clock) {
    auto [tx, rx] = rt::bounded_queue<ReaderMessage>(kReaderQueueCapacity);
    return {MessageActor(std::move(reader), std::move(tx), clock), std::move(rx)};
}

rt::Task<void> run_reader(MessageActor actor, rt::OneshotReceiver<bool> stop) {
    auto ex = co_await asio::this_coro::executor;
    // Both lambdas take what they need as parameters, not captures, so the values are moved into
    // the coroutine frames and last as long as the coroutines.
    auto wait_stop = [](rt::OneshotReceiver<bool> s) -> rt::Task<void> { (void)co_await s.receive(); };
    auto read = [](MessageActor a) -> rt::Task<void> { co_await a.run(); };
    // Whichever ends first cancels the other.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, read(std::move(actor)), asio::deferred),
                                                     asio::co_spawn(ex, wait_stop(std::move(stop)), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The Peer lives in this coroutine's frame, which keeps it alive until read_loop has finished,
// including any write it spawned.
rt::Task<Result<void, PeerError>> run_peer(PeerConfig config, PeerChannels channels, WriteTransport writer,
                                           const rt::Clock& clock, std::uint64_t seed) {
    Peer peer(std::move(config), std::move(channels), std::move(writer), clock, seed);
    co_return co_await peer.read_loop();
}

// For callers that do not need the reason for the end; the node still hears of it through
// Disconnected.
rt::Task<void> create_peer(PeerConfig config, PeerChannels channels, WriteTransport writer, const rt::Clock& clock,
                           std::uint64_t seed) {
    (void)co_await run_peer(std::move(config), std::move(channels), std::move(writer), clock, seed);
}

}  // namespace tarvenix::wire
