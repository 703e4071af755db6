// A scripted remote peer for tests: a blocking loopback socket that speaks the plain framing
// (or, after a responder handshake, BIP324 packets), driven step by step by the test thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bip324/handshake.hpp"
#include "bitcoin/network.hpp"
#include "wire/p2p_wire/network_message_ext.hpp"

namespace tarvenix::wire::testing {

using boost::asio::ip::tcp;

// Port 0 lets the system pick a free port, so tests can run side by side; endpoint() tells the
// client which one it got. Accepted sockets run on this object's io_context, so the listener must
// outlive them and any FakePeer that holds one.
class FakeListener {
public:
    FakeListener() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    tcp::socket accept() { return acceptor_.accept(); }

private:
    // Declared before acceptor_, which is built from it and must be destroyed first.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
};

// Whether session_ is set selects the framing for both send() and receive(). Bytes read ahead of
// need wait in pending_, so one socket read may serve several receive() calls.
class FakePeer {
public:
    explicit FakePeer(tcp::socket socket, bitcoin::Network network = bitcoin::Network::Regtest)
        : socket_(std::move(socket)), magic_(bitcoin::message_start(network)) {}

    // Runs the responder side of the BIP324 handshake; later messages travel encrypted.
    void handshake_v2(bitcoin::Network network) {
        auto key = bip324::EllSwiftKey::generate();
        bip324::Responder responder(bitcoin::message_start(network), std::move(*key));
        Bytes buffer(4096);
        while (!responder.is_complete()) {
            // This overload throws if the client closes during the handshake, unlike the later
            // reads in fill(), which report false.
            const std::size_t n = socket_.read_some(boost::asio::buffer(buffer));
            auto consumed = responder.receive(ByteSpan(buffer.data(), n));
            if (!consumed) throw std::runtime_error("responder handshake failed");
            // Output goes out before completion is tested again, so whatever the final step
            // produced still reaches the client.
            write_raw(responder.take_output());
            // The last read may already hold encrypted packets behind the handshake bytes. With
            // 300 bytes read and 250 consumed, the remaining 50 are kept for receive().
            if (responder.is_complete()) pending_.assign(buffer.begin() + *consumed, buffer.begin() + n);
        }
        session_.emplace(std::move(responder).into_session());
    }

    // False once the connection is gone.
    bool send(const NetworkMessage& m) {
        if (session_) return write_raw(*session_->send.encrypt(serialize_v2(m)));
        return write_raw(frame_v1(m, magic_));
    }
    bool write_raw(ByteSpan bytes) {
        boost::system::error_code ec;
        // Writes the whole span or fails; the error code argument turns a failure into false
        // instead of an exception.
        boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    // The next message, or nullopt when the connection closed.
    std::optional<NetworkMessage> receive() {
        if (session_) {
            for (;;) {
                ByteSpan input(pending_);
                // The reader shrinks input to what it has not used. The result has two layers: an
                // outer failure ends the stream, while an empty inner value means that more bytes
                // are needed.
                auto packet = session_->reader.read(input);
                // Drops exactly the used prefix: 100 pending bytes with 30 left in input erases
                // the first 70.
                pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(input.size()));
                if (!packet) return std::nullopt;
                if (*packet) {
                    auto m = deserialize_v2((*packet)->contents());
                    if (!m) return std::nullopt;
                    return *m;
                }
                if (!fill()) return std::nullopt;
            }
        }
        while (pending_.size() < kV1HeaderSize)
            if (!fill()) return std::nullopt;
        auto header = parse_v1_header(ByteSpan(pending_).first(kV1HeaderSize), magic_);
        if (!header) return std::nullopt;
        while (pending_.size() < kV1HeaderSize + header->length)
            if (!fill()) return std::nullopt;
        // The span points into pending_, so decoding has to come before the erase. The frame is
        // erased even if decoding fails, which keeps the next call aligned on a frame start.
        auto m = decode_v1(*header, ByteSpan(pending_).subspan(kV1HeaderSize, header->length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kV1HeaderSize + header->length));
        if (!m) return std::nullopt;
        return *m;
    }

    // The next message of kind M, skipping others; nullopt when the connection closed.
    template <class M>
    std::optional<M> receive_kind() {
        while (auto m = receive())
            if (auto* wanted = std::get_if<M>(&*m)) return *wanted;
        return std::nullopt;
    }

    // Reads exactly n raw bytes.
    Bytes read_raw(std::size_t n) {
        Bytes out(n);
        // Reads the socket directly and does not look in pending_, so bytes that receive() has
        // buffered are not returned. Throws if the connection ends before n bytes arrive.
        boost::asio::read(socket_, boost::asio::buffer(out));
        return out;
    }

    // True when the other side closes the connection within `limit` (bytes it sent first are
    // dropped).
    bool closed_within(std::chrono::milliseconds limit) {
        // A fixed deadline keeps a peer that goes on sending from extending the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{socket_.native_handle(), POLLIN, 0};
            // The time left is checked before poll, since a negative timeout would make poll wait
            // without limit.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            std::uint8_t chunk[4096];
            const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
            // Zero is an orderly close; a negative result, such as a reset, counts as closed too.
            if (n <= 0) return true;
        }
    }

    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    // Blocks until at least one byte arrives and appends up to 65536 bytes to pending_, possibly
    // part of a message or several.
    bool fill() {
        Bytes chunk(65536);
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
        if (ec) return false;
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    }

    tcp::socket socket_;
    std::array<std::uint8_t, 4> magic_;
    std::optional<bip324::Session> session_;
    Bytes pending_;
};

}  // namespace tarvenix::wire::testing
