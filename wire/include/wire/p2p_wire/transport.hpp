// One outbound peer connection: a TCP stream (direct or through a SOCKS5 proxy) with either
// the BIP324 encrypted transport or the plain framing, split into a reading half (owned by
// the reader task) and a writing half (owned by the peer task).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "bip324/cipher.hpp"
#include "bip324/packet_reader.hpp"
#include "bitcoin/network.hpp"
#include "rt/runtime.hpp"
#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/error.hpp"
#include "wire/p2p_wire/network_message.hpp"
#include "wire/p2p_wire/socks.hpp"

namespace tarvenix::wire {

using tcp = boost::asio::ip::tcp;

enum class TransportProtocol : std::uint8_t { V1 = 0, V2 = 1 };

class ReadTransport {
public:
    static ReadTransport plain(tcp::socket socket, bitcoin::Network network);
    // `buffered` holds bytes that arrived with the end of the handshake.
    static ReadTransport encrypted(tcp::socket socket, bip324::PacketReader reader, Bytes buffered);

    // Reads one message (skipping decoy packets) or fails.
    rt::Task<Result<NetworkMessage, TransportError>> read_message();

private:
    struct Plain {
        std::array<std::uint8_t, 4> magic;
    };
    ReadTransport(tcp::socket socket, std::variant<Plain, bip324::PacketReader> mode, Bytes buffered);

    // Makes at least one more byte available, or fails.
    rt::Task<Result<void, TransportError>> fill();
    rt::Task<Result<NetworkMessage, TransportError>> read_plain(const Plain& plain);
    rt::Task<Result<NetworkMessage, TransportError>> read_encrypted(bip324::PacketReader& reader);

    tcp::socket socket_;
    std::variant<Plain, bip324::PacketReader> mode_;
    Bytes buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end)
};

class WriteTransport {
public:
    static WriteTransport plain(tcp::socket socket, bitcoin::Network network);
    static WriteTransport encrypted(tcp::socket socket, bip324::PacketEncryptor encryptor);

    // Frames, encrypts when needed and writes one message.
    rt::Task<Result<void, TransportError>> write_message(const NetworkMessage& message);
    // Shuts the sending direction; succeeds at once when it is already shut.
    Result<void, TransportError> shutdown();
    // Closes this half's socket at once: a write in progress ends with an error, and the
    // sending direction counts as shut.
    void close();

private:
    WriteTransport(tcp::socket socket, bitcoin::Network network, std::optional<bip324::PacketEncryptor> encryptor);

    tcp::socket socket_;
    bitcoin::Network network_;
    std::optional<bip324::PacketEncryptor> encryptor_;
    bool shut_ = false;
};

struct Connection {
    ReadTransport reader;
    WriteTransport writer;
    TransportProtocol protocol;
};

// Opens a connection to `endpoint`: the encrypted transport first and, when the peer answers
// like a plain-protocol node and `allow_v1_fallback` is set, one more attempt in plain framing.
rt::Task<Result<Connection, TransportError>> connect(tcp::endpoint endpoint, bitcoin::Network network,
                                                     bool allow_v1_fallback);
// One attempt.
rt::Task<Result<Connection, TransportError>> try_connection(tcp::endpoint endpoint, bitcoin::Network network,
                                                            bool force_v1);

// The same through a SOCKS5 proxy: the target's address becomes the proxy destination (IPv4,
// IPv6 or CJDNS as IPv6, a Tor v3 name); other kinds fail with InvalidAddress.
rt::Task<Result<Connection, TransportError>> connect_proxy(tcp::endpoint proxy, LocalAddress target,
                                                           bitcoin::Network network, bool allow_v1_fallback);
// One attempt through the proxy; each attempt opens a fresh tunnel.
rt::Task<Result<Connection, TransportError>> try_proxy_connection(tcp::endpoint proxy,
                                                                  Socks5Destination destination,
                                                                  bitcoin::Network network, bool force_v1);

// Runs the transport set-up over an already open stream (direct or tunnelled).
rt::Task<Result<Connection, TransportError>> start_transport(tcp::socket socket, bitcoin::Network network,
                                                             bool force_v1);

}  // namespace tarvenix::wire
