// Listeners and connection tasks on their own: the test plays the server, taking the
// messages the accept loop and the connection tasks send it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/write.hpp>

#include "server_harness.hpp"

namespace tarvenix::electrum::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A plain listener with its accept loop, feeding the test's own queue. Not `listening`, the
// socket is only bound, so that every accept fails until listen() is called.
class Listener {
public:
    explicit Listener(bool listening = true) {
        tcp::acceptor acceptor(runtime_.executor());
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (listening) acceptor.listen();
        port_ = acceptor.local_endpoint().port();
        socket_ = ::dup(acceptor.native_handle());
        auto [sender, receiver] = rt::unbounded_queue<Message>();
        messages_ = std::move(receiver);
        ServerLink link{std::move(sender), std::make_shared<std::atomic<std::uint32_t>>(0), &clock_};
        asio::co_spawn(runtime_.make_strand(), client_accept_loop(std::move(acceptor), link, nullptr), asio::detached);
    }
    ~Listener() {
        runtime_.shutdown();
        ::close(socket_);
    }

    rt::Clock& clock() { return clock_; }
    tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
    bool listen() { return ::listen(socket_, SOMAXCONN) == 0; }

    // Runs `task` on the test's strand (the queue is always waited on from there).
    template <class T>
    T block_on(rt::Task<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(receiving_, std::move(task), [&](std::exception_ptr, T value) { done.set_value(std::move(value)); });
        return result.get();
    }

    // The next message, waiting at most `limit`.
    std::optional<Message> next(rt::Duration limit = 30s) {
        return block_on([](rt::Receiver<Message>& messages, rt::Duration limit) -> rt::Task<std::optional<Message>> {
            co_return (co_await messages.receive_until(std::chrono::steady_clock::now() + limit)).item;
        }(messages_, limit));
    }

private:
    rt::Runtime runtime_{rt::RuntimeOptions{2, 1, "electrum-test"}};
    rt::Strand receiving_ = runtime_.make_strand();
    rt::Clock clock_;
    rt::Receiver<Message> messages_;
    std::uint16_t port_ = 0;
    int socket_ = -1;  // the listener's socket, for listen()
};

// Until the socket listens every accept fails at once, as when descriptors run out: the
// loop waits on its clock instead of trying again at once, and serves once accepts work.
TEST(ElectrumConnections, AFailingAcceptBacksOffAndRecovers) {
    Listener listener(/*listening=*/false);
    rt::Clock& clock = listener.clock();
    clock.freeze();
    // Bounded only so that a loop that never sleeps fails instead of hanging.
    auto asleep = [&] {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (clock.sleeping() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        return clock.sleeping() == 1;
    };
    ASSERT_TRUE(asleep());
    clock.advance(10ms);  // the first back-off: it tries again, fails and waits longer
    ASSERT_TRUE(asleep());

    ASSERT_TRUE(listener.listen());
    asio::io_context io;
    tcp::socket peer(io);
    peer.connect(listener.endpoint());
    clock.advance(1s);  // the longest back-off
    const auto added = listener.next();
    ASSERT_TRUE(added && std::holds_alternative<NewClient>(*added));
    EXPECT_EQ(std::get<NewClient>(*added).id, 0u);
}

TEST(ElectrumConnections, AWriterFailureEndsTheConnection) {
    Listener listener;
    asio::io_context io;
    tcp::socket peer(io);
    peer.connect(listener.endpoint());
    auto added = listener.next();
    ASSERT_TRUE(added && std::holds_alternative<NewClient>(*added));
    const NewClient client = std::get<NewClient>(std::move(*added));

    // A line at the bound, left unanswered: the reader stops reading, so that only the
    // writer can find the connection broken.
    asio::write(peer, asio::buffer(std::string(kMaxLineBytes, 'x') + "\n"));
    auto received = listener.next();
    ASSERT_TRUE(received && std::holds_alternative<Received>(*received));
    EXPECT_EQ(std::get<Received>(*received).line.size(), kMaxLineBytes);

    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();  // a reset
    // A write may still go out before the reset is seen; the one after it fails.
    std::optional<Message> after;
    for (int i = 0; i < 100 && !after; ++i) {
        client.client->write("null");
        after = listener.next(100ms);
    }
    ASSERT_TRUE(after);
    ASSERT_TRUE(std::holds_alternative<Disconnected>(*after));
    EXPECT_EQ(std::get<Disconnected>(*after).id, client.id);
}

}  // namespace
}  // namespace tarvenix::electrum::test
