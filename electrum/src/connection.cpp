// Listeners and connection tasks. A connection is one task made of a reader and a writer on
// one strand: the reader sends whole lines to the server, the writer writes what the server
// queues. Either ending closes the socket, which ends the other.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.hpp"
#include "electrum/electrum_protocol.hpp"

namespace tarvenix::electrum {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace boost::asio::experimental::awaitable_operators;

void Client::write(std::string line) {
    line.push_back('\n');
    const std::size_t size = line.size();
    if (flow_->queued.fetch_add(size) + size > ConnectionFlow::kMaxQueuedBytes) {
        close();
        return;
    }
    if (!writer_.send(std::move(line))) flow_->queued.fetch_sub(size);
}

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

void close_socket(tcp::socket& s) {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

// What the reader and the writer of one connection share; both run on its strand.
template <class Stream>
struct ConnectionState {
    explicit ConnectionState(Stream s) : stream(std::move(s)), wake(stream.get_executor()) {}
    Stream stream;
    asio::steady_timer wake;  // the reader parks here while too much is unanswered
    bool reader_parked = false;
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        close_socket(lowest(stream));
        wake.cancel();
    }
};

template <class Stream>
rt::Task<void> read_lines(ConnectionState<Stream>& c, std::uint32_t id, rt::Sender<Message> server,
                          std::shared_ptr<ConnectionFlow> flow) {
    std::string buffer;
    for (;;) {
        while (!c.closed && flow->unanswered.load() >= kMaxLineBytes) {
            c.reader_parked = true;
            c.wake.expires_at(rt::SteadyTime::max());
            boost::system::error_code ignored;
            co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            c.reader_parked = false;
        }
        if (c.closed) break;
        boost::system::error_code ec;
        const std::size_t n = co_await asio::async_read_until(
            c.stream, asio::dynamic_buffer(buffer, kMaxLineBytes + 1), '\n',
            asio::redirect_error(asio::use_awaitable, ec));
        // End of stream, a failure, or a line past the bound (not_found: the buffer is full).
        if (ec) break;
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (check_utf8(line)) break;  // not UTF-8: not a client of ours
        flow->unanswered.fetch_add(line.size());
        if (!server.send(Received{id, std::move(line)})) break;
    }
    c.close();
    server.send(Disconnected{id});
}

template <class Stream>
rt::Task<void> write_lines(ConnectionState<Stream>& c, rt::Receiver<std::string> queue,
                           std::shared_ptr<ConnectionFlow> flow) {
    for (;;) {
        std::optional<std::string> item = co_await queue.receive();
        if (!item) break;  // the server dropped the client
        flow->queued.fetch_sub(item->size());
        boost::system::error_code ec;
        const std::size_t written =
            co_await asio::async_write(c.stream, asio::buffer(*item), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || written != item->size()) break;
        if (c.reader_parked) c.wake.cancel();
    }
    c.close();
}

template <class Stream>
rt::Task<void> serve(ConnectionState<Stream>& c, std::uint32_t id, rt::Sender<Message> server) {
    auto [writer, queue] = rt::unbounded_queue<std::string>();
    auto flow = std::make_shared<ConnectionFlow>();
    // Registered before the first line goes out, so that no reply finds the client missing.
    if (!server.send(NewClient{id, std::make_shared<Client>(id, std::move(writer), flow)})) {
        c.close();
        co_return;
    }
    co_await (read_lines(c, id, server, flow) && write_lines(c, std::move(queue), flow));
}

rt::Task<void> plain_connection(tcp::socket socket, std::uint32_t id, rt::Sender<Message> server) {
    ConnectionState<tcp::socket> c(std::move(socket));
    co_await serve(c, id, std::move(server));
}

rt::Task<void> handshake(ssl::stream<tcp::socket>& stream, boost::system::error_code& ec) {
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
}

// The handshake runs here, in the connection's own task and under its limit, so that a
// client that never speaks holds up no one else.
rt::Task<void> tls_connection(tcp::socket socket, std::shared_ptr<ssl::context> tls, std::uint32_t id,
                              rt::Sender<Message> server, const rt::Clock& clock) {
    ConnectionState<ssl::stream<tcp::socket>> c(ssl::stream<tcp::socket>(std::move(socket), *tls));
    boost::system::error_code ec;
    const bool finished = co_await rt::with_timeout(handshake(c.stream, ec), kTlsHandshakeLimit, clock);
    if (!finished || ec) {
        c.close();
        co_return;
    }
    co_await serve(c, id, std::move(server));
}

}  // namespace

rt::Task<std::error_code> client_accept_loop(tcp::acceptor listener, ServerLink link,
                                             std::shared_ptr<ssl::context> tls) {
    rt::Duration backoff = kFirstBackoff;
    for (;;) {
        auto strand = asio::make_strand(listener.get_executor());
        boost::system::error_code ec;
        tcp::socket socket = co_await listener.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open())
            co_return ec;
        if (ec) {
            // Out of descriptors or memory, or a connection reset before it was taken:
            // wait, so that a persistent failure does not spin.
            co_await rt::sleep_for(*link.clock, backoff);
            backoff = std::min<rt::Duration>(backoff * 2, kMaxBackoff);
            continue;
        }
        backoff = kFirstBackoff;
        if (link.messages.is_closed()) co_return std::make_error_code(std::errc::broken_pipe);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const std::uint32_t id = link.next_id->fetch_add(1);
        if (tls)
            asio::co_spawn(strand, tls_connection(std::move(socket), tls, id, link.messages, *link.clock), asio::detached);
        else
            asio::co_spawn(strand, plain_connection(std::move(socket), id, link.messages), asio::detached);
    }
}

}  // namespace tarvenix::electrum
