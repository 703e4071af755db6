/*
 * Runs the transport's connect functions against real loopback sockets and checks which protocol
 * results and how failures are reported. The tests play the remote side by hand: a FakeListener
 * accepts and a FakePeer reads and writes, mostly on a second thread, while block_on runs the
 * client coroutine and blocks its caller until the result is there. Remote threads are joined
 * before the ASSERTs on the result, because a failed ASSERT returns from the test and destroying a
 * joinable thread ends the process.
 */
#include "wire/p2p_wire/transport.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "support/loopback.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace tarvenix::wire {
namespace {

using bitcoin::Network;
using testing::FakeListener;
using testing::FakePeer;

// Call it from outside the runtime: get() blocks the calling thread until the coroutine has set
// done. An exception from the task arrives through the completion handler and is rethrown by
// get().
template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
    // Result has no empty state, so the value travels through an optional instead of the handler.
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(
        runtime.make_strand(),
        [&done, task = std::move(task)]() mutable -> rt::Task<void> { done.set_value(co_await std::move(task)); },
        [&done](std::exception_ptr e) {
            if (e) done.set_exception(e);
        });
    return result.get();
}

// Sends one ping over a new connection and reads one message back.
rt::Task<Result<std::pair<TransportProtocol, NetworkMessage>, TransportError>> ping_exchange(
    rt::Task<Result<Connection, TransportError>> connecting) {
    auto connection = co_await std::move(connecting);
    if (!connection) co_return fail(std::move(connection.error()));
    auto w = co_await connection->writer.write_message(PingMsg{77});
    if (!w) co_return fail(std::move(w.error()));
    auto m = co_await connection->reader.read_message();
    if (!m) co_return fail(std::move(m.error()));
    (void)connection->writer.shutdown();
    co_return std::pair{connection->protocol, std::move(*m)};
}

rt::Task<Result<std::pair<TransportProtocol, NetworkMessage>, TransportError>> ping_exchange(tcp::endpoint to,
                                                                                               bool fallback) {
    return ping_exchange(connect(to, Network::Regtest, fallback));
}

// The responder side of one encrypted connection: answers one ping.
void answer_one_ping(FakeListener& listener) {
    FakePeer peer(listener.accept());
    peer.handshake_v2(Network::Regtest);
    auto ping = peer.receive_kind<PingMsg>();
    // On the remote thread a failed ASSERT leaves only this function; the test body still goes on
    // to its join.
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->value, 77u);
    peer.send(PongMsg{ping->value});
}

TEST(Transport, EncryptedConnectionToAResponder) {
    rt::Runtime runtime;
    FakeListener listener;
    std::thread remote([&] { answer_one_ping(listener); });
    auto r = block_on(runtime, ping_exchange(listener.endpoint(), false));
    remote.join();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->first, TransportProtocol::V2);
    EXPECT_EQ(std::get<PongMsg>(r->second).value, 77u);
}

TEST(Transport, EncryptedConnectionThroughASocks5Proxy) {
    if (!testing::find_program("microsocks")) TVX_SKIP_OR_FAIL(testing::kNoMicrosocks);
    testing::Microsocks proxy;
    ASSERT_TRUE(proxy.running()) << "microsocks did not start";
    rt::Runtime runtime;
    FakeListener listener;
    std::thread remote([&] { answer_one_ping(listener); });
    // The proxy, not the client, dials this address, so the encrypted handshake runs end to end
    // through it.
    const std::string target = "127.0.0.1:" + std::to_string(listener.endpoint().port());
    LocalAddress address{.address = *parse_address(target, Network::Regtest)};
    const tcp::endpoint proxy_at(boost::asio::ip::address_v4::loopback(), proxy.port());
    auto r = block_on(runtime, ping_exchange(connect_proxy(proxy_at, address, Network::Regtest, false)));
    remote.join();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->first, TransportProtocol::V2);
    EXPECT_EQ(std::get<PongMsg>(r->second).value, 77u);
}

TEST(Transport, PlainPeerIsReachedByFallbackOnlyWhenAllowed) {
    rt::Runtime runtime;
    FakeListener listener;
    // A plain-protocol node reads our 64-byte key as garbage and hangs up without a byte.
    auto refuse_v2 = [&] {
        FakePeer peer(listener.accept());
        peer.read_raw(64);
        peer.close();
    };
    std::thread remote([&] {
        // The fallback is a second connection: the first is refused after the key, the next one
        // carries a plain ping without a handshake.
        refuse_v2();
        FakePeer peer(listener.accept());
        auto ping = peer.receive_kind<PingMsg>();
        ASSERT_TRUE(ping);
        peer.send(PongMsg{ping->value});
    });
    auto r = block_on(runtime, ping_exchange(listener.endpoint(), true));
    remote.join();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->first, TransportProtocol::V1);

    std::thread refuse(refuse_v2);
    auto no_fallback = block_on(runtime, ping_exchange(listener.endpoint(), false));
    refuse.join();
    ASSERT_FALSE(no_fallback);
    // With fallback off the same refusal comes back as an error, and retry_v1 marks it as one a
    // plain attempt may cure.
    const auto* protocol = std::get_if<TransportError::Protocol>(&no_fallback.error().value);
    ASSERT_NE(protocol, nullptr) << no_fallback.error().debug();
    EXPECT_TRUE(protocol->retry_v1);
}

TEST(Transport, GarbageWithoutTerminatorIsAProtocolErrorNotAFallback) {
    rt::Runtime runtime;
    FakeListener listener;
    std::thread remote([&] {
        FakePeer peer(listener.accept());
        peer.read_raw(64);
        // A key, the longest garbage BIP 324 allows and room for its 16-byte terminator: 4175
        // bytes in all, with no terminator among them.
        peer.write_raw(Bytes(64 + 4095 + 16, 0x5a));
        peer.close();
    });
    auto r = block_on(runtime, ping_exchange(listener.endpoint(), true));
    remote.join();
    ASSERT_FALSE(r);
    const auto* protocol = std::get_if<TransportError::Protocol>(&r.error().value);
    ASSERT_NE(protocol, nullptr) << r.error().debug();
    // The peer did send bytes, so it is no plain node hanging up; the error must not invite a
    // retry even though fallback was allowed.
    EXPECT_FALSE(protocol->retry_v1);
}

TEST(Transport, PlainReaderRejectsFramingErrors) {
    rt::Runtime runtime;
    FakeListener listener;
    std::thread remote([&] {
        FakePeer peer(listener.accept());
        Bytes frame = frame_v1(PingMsg{1}, bitcoin::message_start(Network::Bitcoin));  // wrong network
        peer.write_raw(frame);
        peer.read_raw(1);  // wait for the other side to go away
    });
    // The lambda's captures live in a temporary that lasts until block_on returns, by which time
    // the coroutine has finished with them.
    auto r = block_on(runtime, [&]() -> rt::Task<Result<NetworkMessage, TransportError>> {
        auto c = co_await try_connection(listener.endpoint(), Network::Regtest, true);
        if (!c) co_return fail(std::move(c.error()));
        // The ping written after this read gives the remote's read_raw(1) its byte, so that thread
        // can end; only the read's result is returned.
        auto m = co_await c->reader.read_message();
        (void)co_await c->writer.write_message(PingMsg{2});
        co_return m;
    }());
    remote.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::BadMagicBits);
}

TEST(Transport, CleanCloseIsEndOfFileNotAnOsError) {
    rt::Runtime runtime;
    FakeListener listener;
    std::thread remote([&] {
        FakePeer peer(listener.accept());
        peer.close();
    });
    auto r = block_on(runtime, [&]() -> rt::Task<Result<NetworkMessage, TransportError>> {
        auto c = co_await try_connection(listener.endpoint(), Network::Regtest, true);
        if (!c) co_return fail(std::move(c.error()));
        co_return co_await c->reader.read_message();
    }());
    remote.join();
    ASSERT_FALSE(r);
    // No byte of a message was sent before the close, so the reader must report asio's eof itself.
    EXPECT_EQ(r.error(), TransportError::io(boost::asio::error::eof));
    EXPECT_EQ(r.error().debug(), "Io(Custom { category: \"asio.misc\", code: 2, message: \"End of file\" })");
}

// A peer (or proxy) that leaves the set-up hanging holds neither a socket nor a task past the
// caller's limit.
TEST(Transport, HangingSetUpEndsAtTheCallersLimit) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        bool proxy;
        std::size_t sent;  // after reading the greeting: our key, or the SOCKS5 method offer
    };
    // 63 leaves the key one byte short; 100 completes it and adds 36 bytes of garbage without a
    // terminator.
    const Case cases[] = {
        {"a peer accepts and sends nothing", false, 0},
        {"a peer sends 63 of its 64 key bytes", false, 63},
        {"a peer sends 100 bytes, then falls silent", false, 100},
        {"a proxy accepts and answers nothing", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rt::Runtime runtime;
        rt::Clock clock;
        clock.freeze();  // only advance() brings the limit nearer
        FakeListener listener;
        const LocalAddress target{.address = *parse_address("127.0.0.1:1", Network::Regtest)};
        // Needs its own thread, since block_on blocks while this one plays the peer. A future from
        // std::async waits in its destructor, so outcome is declared after the runtime, clock and
        // listener it uses.
        auto outcome = std::async(std::launch::async, [&] {
            auto connecting = c.proxy ? connect_proxy(listener.endpoint(), target, Network::Regtest, true)
                                      : connect(listener.endpoint(), Network::Regtest, true);
            return block_on(runtime, rt::with_timeout(std::move(connecting), 10s, clock));
        });
        // Accepted: the connect is under way, and its limit is set.
        FakePeer peer(listener.accept());
        // Reading the full greeting first shows that the client got past connecting and now waits
        // for an answer.
        peer.read_raw(c.proxy ? 3 : 64);
        peer.write_raw(Bytes(c.sent, 0x5a));
        clock.advance(9s);
        // 9 of the 10 s have passed on the frozen clock, so the attempt must still be pending; the
        // 50 ms are real time.
        EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
        clock.advance(1s);
        // The limit is now reached exactly, 9 + 1 = 10; the 10 s here are real time and only keep
        // a failure from hanging.
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(outcome.get());
        // The timeout must also drop the socket, which the peer sees as a close.
        EXPECT_TRUE(peer.closed_within(10s));
    }
}

}  // namespace
}  // namespace tarvenix::wire
