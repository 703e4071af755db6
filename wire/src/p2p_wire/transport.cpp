/*
 * Carries Bitcoin peer messages over TCP, either in plain v1 frames or in encrypted BIP 324
 * packets. Direct and proxied connections both end in `start_transport`, which duplicates the
 * socket, runs the handshake unless v1 is forced, and returns a reading and a writing half. The
 * reader keeps unread bytes between calls, starting with those that arrived behind the handshake.
 * An encrypted attempt that fails the way a plain peer makes it fail can be repeated once in v1,
 * on a new connection.
 */
#include "wire/p2p_wire/transport.hpp"

#include <unistd.h>


#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bip324/handshake.hpp"
#include "wire/p2p_wire/network_message_ext.hpp"

namespace tarvenix::wire {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The flag set for `V1Fallback` is what `wants_v1_retry` later looks at; other protocol errors
// never lead to a retry.
TransportError protocol_error(bip324::Error e) {
    return TransportError{TransportError::Protocol{std::string(bip324::debug(e)), e == bip324::Error::V1Fallback}};
}

// Completes when the whole span is written or an error occurs. The span is not copied, so its
// bytes must stay alive until the await returns.
rt::Task<Result<void, TransportError>> write_all(tcp::socket& socket, ByteSpan bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(TransportError::io(ec));
    co_return Result<void, TransportError>{};
}

// A second socket object on the same connection, so that the reading and the writing task
// each own one and never share an object across strands.
Result<tcp::socket, TransportError> duplicate(tcp::socket& socket) {
    // Both descriptors refer to one connection. Closing one leaves the other open, while a
    // shutdown through either acts on the connection itself.
    const int fd = ::dup(socket.native_handle());
    if (fd < 0) return fail(TransportError{TransportError::Io{std::error_code(errno, std::system_category())}});
    boost::system::error_code ec;
    tcp::socket copy(socket.get_executor());
    copy.assign(socket.local_endpoint(ec).protocol(), fd, ec);
    // Until `assign` succeeds the raw descriptor has no owner, so it has to be closed by hand.
    if (ec) {
        ::close(fd);
        return fail(TransportError::io(ec));
    }
    return copy;
}

}  // namespace

// `buffered` holds bytes already taken from the socket; they are parsed before anything new is
// read.
ReadTransport::ReadTransport(tcp::socket socket, std::variant<Plain, bip324::PacketReader> mode, Bytes buffered)
    : socket_(std::move(socket)), mode_(std::move(mode)), buffer_(std::move(buffered)) {}

ReadTransport ReadTransport::plain(tcp::socket socket, bitcoin::Network network) {
    return ReadTransport(std::move(socket), Plain{bitcoin::message_start(network)}, {});
}

ReadTransport ReadTransport::encrypted(tcp::socket socket, bip324::PacketReader reader, Bytes buffered) {
    return ReadTransport(std::move(socket), std::move(reader), std::move(buffered));
}

// Appends to the unread bytes. With 100 bytes stored and `begin_` at 60, the last 40 move to the
// front and the new data starts at offset 40. Spans into the buffer taken before this call are
// invalid afterwards, because the storage may move.
rt::Task<Result<void, TransportError>> ReadTransport::fill() {
    // Keep only the unread bytes, then read what the socket has (at most one chunk).
    if (begin_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer_.data() + old, kReadChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // Trimmed before the error check, so that the unfilled part of the chunk never counts as
    // received data.
    buffer_.resize(old + n);
    if (ec) co_return fail(TransportError::io(ec));
    co_return Result<void, TransportError>{};
}

rt::Task<Result<NetworkMessage, TransportError>> ReadTransport::read_message() {
    if (auto* plain = std::get_if<Plain>(&mode_)) co_return co_await read_plain(*plain);
    co_return co_await read_encrypted(std::get<bip324::PacketReader>(mode_));
}

// `begin_` stays on the header until the payload is complete, so both loops measure from the same
// place. Bytes beyond this message remain for the next call, which may then need no read at all.
rt::Task<Result<NetworkMessage, TransportError>> ReadTransport::read_plain(const Plain& plain) {
    while (buffer_.size() - begin_ < kV1HeaderSize) {
        auto r = co_await fill();
        if (!r) co_return fail(std::move(r.error()));
    }
    auto header = parse_v1_header(ByteSpan(buffer_).subspan(begin_, kV1HeaderSize), plain.magic);
    if (!header) co_return fail(std::move(header.error()));
    // The payload buffer grows only as bytes arrive.
    while (buffer_.size() - begin_ < kV1HeaderSize + header->length) {
        auto r = co_await fill();
        if (!r) co_return fail(std::move(r.error()));
    }
    // The span is taken after the last `fill`, which could otherwise have moved the bytes it
    // points to.
    ByteSpan payload = ByteSpan(buffer_).subspan(begin_ + kV1HeaderSize, header->length);
    auto message = decode_v1(*header, payload);
    // Advances even when decoding failed, so the next read starts at the following header and not
    // at the same message again.
    begin_ += kV1HeaderSize + header->length;
    co_return message;
}

// Offers the buffered bytes to the packet reader before touching the socket, since one read may
// have brought several packets. More data is fetched only when the reader yields neither a packet
// nor an error.
rt::Task<Result<NetworkMessage, TransportError>> ReadTransport::read_encrypted(bip324::PacketReader& reader) {
    for (;;) {
        ByteSpan input = ByteSpan(buffer_).subspan(begin_);
        const std::size_t before = input.size();
        auto packet = reader.read(input);
        // The reader shrinks `input` by what it took: 500 bytes before and 300 after mean 200
        // consumed. This must be recorded before the returns below, or the same bytes would be fed
        // to the cipher twice.
        begin_ += before - input.size();
        if (!packet) co_return fail(protocol_error(packet.error()));
        if (*packet) {
            auto message = deserialize_v2((*packet)->contents());
            if (!message) co_return fail(TransportError{TransportError::SerializationV2{message.error()}});
            co_return std::move(*message);
        }
        auto r = co_await fill();
        if (!r) co_return fail(std::move(r.error()));
    }
}

WriteTransport::WriteTransport(tcp::socket socket, bitcoin::Network network,
                               std::optional<bip324::PacketEncryptor> encryptor)
    : socket_(std::move(socket)), network_(network), encryptor_(std::move(encryptor)) {}

WriteTransport WriteTransport::plain(tcp::socket socket, bitcoin::Network network) {
    return WriteTransport(std::move(socket), network, std::nullopt);
}

WriteTransport WriteTransport::encrypted(tcp::socket socket, bip324::PacketEncryptor encryptor) {
    // The network serves only to pick the v1 message start, which `write_message` skips when there
    // is an encryptor, so the value given here has no effect.
    return WriteTransport(std::move(socket), bitcoin::Network::Bitcoin, std::move(encryptor));
}

// Calls must not overlap. Two writes in progress could mix their bytes on the stream, and
// encrypted packets have to arrive in the order they were encrypted, because the cipher state
// advances with each one.
rt::Task<Result<void, TransportError>> WriteTransport::write_message(const NetworkMessage& message) {
    if (!encryptor_) co_return co_await write_all(socket_, frame_v1(message, bitcoin::message_start(network_)));
    Bytes contents = serialize_v2(message);
    auto packet = encryptor_->encrypt(contents);
    if (!packet) co_return fail(protocol_error(packet.error()));
    co_return co_await write_all(socket_, *packet);
}

// Closes only the sending direction, so the reading half can still receive what the peer sends.
// Repeated calls succeed without touching the socket, even if the first one reported an error. A
// connection that is already gone counts as shut down.
Result<void, TransportError> WriteTransport::shutdown() {
    if (shut_) return {};
    shut_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) return fail(TransportError::io(ec));
    return {};
}

void WriteTransport::close() {
    // Makes a later `shutdown` return at once instead of acting on a closed socket.
    shut_ = true;
    boost::system::error_code ec;
    socket_.close(ec);  // nothing is left to report on a socket being dropped
}

// Takes over a connected socket. The original becomes the reading half and the duplicate the
// writing half, and the handshake already uses them that way.
rt::Task<Result<Connection, TransportError>> start_transport(tcp::socket socket, bitcoin::Network network,
                                                             bool force_v1) {
    auto write_socket = duplicate(socket);
    if (!write_socket) co_return fail(std::move(write_socket.error()));
    if (force_v1) {
        co_return Connection{ReadTransport::plain(std::move(socket), network),
                             WriteTransport::plain(std::move(*write_socket), network), TransportProtocol::V1};
    }
    auto key = bip324::EllSwiftKey::generate();
    if (!key) co_return fail(protocol_error(key.error()));
    bip324::Initiator handshake(bitcoin::message_start(network), std::move(*key));
    Bytes buffer(kReadChunk);
    Bytes rest;  // bytes that arrived with the end of the handshake
    for (;;) {
        // Output is sent before the completion check, because the step that completes the
        // handshake may itself leave bytes the peer needs. It also goes out before the read, as
        // the peer may be waiting for it.
        Bytes out = handshake.take_output();
        if (!out.empty()) {
            auto w = co_await write_all(*write_socket, out);
            if (!w) co_return fail(std::move(w.error()));
        }
        if (handshake.is_complete()) break;
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A close or reset before the peer's first byte hints at a plain-protocol node.
            if (ec == asio::error::eof || ec == asio::error::connection_reset)
                co_return fail(protocol_error(handshake.peer_closed()));
            co_return fail(TransportError::io(ec));
        }
        // The next read overwrites `buffer` from the start, so the handshake has to keep what it
        // still needs. The consumed count matters only in the final round: with 200 bytes read and
        // 150 consumed, the last 50 go to the reader as its first input.
        auto consumed = handshake.receive(ByteSpan(buffer.data(), n));
        if (!consumed) co_return fail(protocol_error(consumed.error()));
        if (handshake.is_complete())
            rest.assign(buffer.begin() + static_cast<std::ptrdiff_t>(*consumed),
                        buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    bip324::Session session = std::move(handshake).into_session();
    co_return Connection{ReadTransport::encrypted(std::move(socket), std::move(session.reader), std::move(rest)),
                         WriteTransport::encrypted(std::move(*write_socket), std::move(session.send)),
                         TransportProtocol::V2};
}

// Opens its own socket on each call, which is what gives a v1 retry a fresh connection.
rt::Task<Result<Connection, TransportError>> try_connection(tcp::endpoint endpoint, bitcoin::Network network,
                                                            bool force_v1) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(TransportError::io(ec));
    // Small writes may be coalesced.
    socket.set_option(tcp::no_delay(false), ec);
    co_return co_await start_transport(std::move(socket), network, force_v1);
}

namespace {

// The one plain-framing retry: only when the encrypted attempt failed the way a plain-protocol
// peer makes it fail.
bool wants_v1_retry(const Result<Connection, TransportError>& first, bool allow_v1_fallback) {
    // An I/O error such as a refused connection is no sign of a plain peer, so it does not pass
    // the test below.
    if (first || !allow_v1_fallback) return false;
    const auto* protocol = std::get_if<TransportError::Protocol>(&first.error().value);
    return protocol != nullptr && protocol->retry_v1;
}

}  // namespace

// The first connection cannot be reused for v1, since the peer has already been sent handshake
// bytes on it. The second result is returned as it is, so there are at most two attempts.
rt::Task<Result<Connection, TransportError>> connect(tcp::endpoint endpoint, bitcoin::Network network,
                                                     bool allow_v1_fallback) {
    auto first = co_await try_connection(endpoint, network, false);
    if (!wants_v1_retry(first, allow_v1_fallback)) co_return first;
    co_return co_await try_connection(endpoint, network, true);
}

rt::Task<Result<Connection, TransportError>> try_proxy_connection(tcp::endpoint proxy,
                                                                  Socks5Destination destination,
                                                                  bitcoin::Network network, bool force_v1) {
    auto socket = co_await Socks5StreamBuilder::open(proxy, destination);
    if (!socket) co_return fail(std::move(socket.error()));
    co_return co_await start_transport(std::move(*socket), network, force_v1);
}

// A retry builds the whole tunnel again, with a new connection to the proxy and a new SOCKS5
// handshake to the same destination.
rt::Task<Result<Connection, TransportError>> connect_proxy(tcp::endpoint proxy, LocalAddress target,
                                                           bitcoin::Network network, bool allow_v1_fallback) {
    // An address kind the proxy cannot reach fails before any connection is opened.
    auto destination = socks5_destination(target.address);
    if (!destination) co_return fail(std::move(destination.error()));
    auto first = co_await try_proxy_connection(proxy, *destination, network, false);
    if (!wants_v1_retry(first, allow_v1_fallback)) co_return first;
    co_return co_await try_proxy_connection(proxy, *destination, network, true);
}

}  // namespace tarvenix::wire
