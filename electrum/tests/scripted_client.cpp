/*
 * Gives tests a blocking client built from Boost.Asio's asynchronous operations. Each operation
 * stores its outcome in local variables and sets a flag, while the calling thread runs the
 * client's own io_context until the flag is set or time runs out. Incoming bytes collect in one
 * buffer, from which lines are cut and then parsed as JSON; notifications met while waiting for a
 * reply are queued. Plain and TLS clients both start from the silent connection, and TLS adds a
 * stream on top of the same socket.
 */
#include "scripted_client.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace tarvenix::electrum::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// This bounds one wait, not a whole call: a line that needs several reads gets the full limit for
// each of them.
constexpr auto kLimit = std::chrono::seconds(30);

// Runs the client's io_context until `done`, failing the test rather than hanging it.
void wait(asio::io_context& io, const bool& done) {
    // An io_context that has run out of work stays stopped, and running it again would return at
    // once, so it is restarted for each operation. The handler that sets the flag runs on this
    // same thread, which is why a plain bool is enough.
    io.restart();
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (!done && std::chrono::steady_clock::now() < give_up) io.run_one_for(kLimit);
    if (!done) throw std::runtime_error("the server did not answer in time");
}

}  // namespace

std::shared_ptr<ssl::context> self_signed_server_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("no key or certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from an hour before now until a day after it; both offsets are in
    // seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject, with a signature by the certificate's own key, is what makes it
    // self-signed. The names must be set before signing, because the signature covers them.
    X509_set_issuer_name(cert, name);
    const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx->native_handle(), cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx->native_handle(), key) == 1;
    // The context took its own references to both objects, so these can be released here, before
    // the outcome is tested and on either result.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("could not make the TLS material");
    return ctx;
}

ScriptedClient::ScriptedClient() : socket_(io_) {}
ScriptedClient::~ScriptedClient() = default;

std::unique_ptr<ScriptedClient> ScriptedClient::silent(std::uint16_t port) {
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<ScriptedClient> c(new ScriptedClient());
    c->socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    c->socket_.set_option(tcp::no_delay(true));
    return c;
}

std::unique_ptr<ScriptedClient> ScriptedClient::plain(std::uint16_t port) { return silent(port); }

std::unique_ptr<ScriptedClient> ScriptedClient::tls(std::uint16_t port) {
    auto c = silent(port);
    c->tls_context_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    // No authority vouches for the self-signed certificate, so verification would reject it.
    c->tls_context_->set_verify_mode(ssl::verify_none);
    // The stream holds a reference to the socket and does not own it; the socket is declared
    // earlier in the class and so outlives the stream.
    c->tls_.emplace(c->socket_, *c->tls_context_);
    bool done = false;
    boost::system::error_code ec;
    c->tls_->async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    wait(c->io_, done);
    if (ec) throw std::runtime_error("TLS handshake failed: " + ec.message());
    return c;
}

// Returns normally only once every byte is written, so the caller's view need not live longer than
// the call.
void ScriptedClient::send_raw(std::string_view bytes) {
    bool done = false;
    boost::system::error_code ec;
    auto on_written = [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    };
    if (tls_) asio::async_write(*tls_, asio::buffer(bytes), on_written);
    else asio::async_write(socket_, asio::buffer(bytes), on_written);
    wait(io_, done);
    if (ec) throw std::runtime_error("write failed: " + ec.message());
}

std::optional<std::string> ScriptedClient::read_line() {
    for (;;) {
        // A read may bring part of a line or several lines. With "a\nb" in the buffer this returns
        // "a" and leaves "b" to be completed by later reads.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        char chunk[65536];
        bool done = false;
        boost::system::error_code ec;
        std::size_t got = 0;
        auto on_read = [&](boost::system::error_code e, std::size_t n) {
            ec = e;
            got = n;
            done = true;
        };
        if (tls_) tls_->async_read_some(asio::buffer(chunk), on_read);
        else socket_.async_read_some(asio::buffer(chunk), on_read);
        wait(io_, done);
        // Any read error counts as the end, a reset as much as an orderly close, and an unfinished
        // line left in the buffer is not returned.
        if (ec) return std::nullopt;
        buffer_.append(chunk, got);
    }
}

std::optional<Json> ScriptedClient::read_json() {
    auto line = read_line();
    if (!line) return std::nullopt;
    return Json::parse(*line);
}

// The reply's id is not compared with the request's: the first line that is not a notification is
// taken as the answer. Replies to earlier send_line() calls must therefore be read before this is
// called.
Json ScriptedClient::request(std::string_view method, Json params) {
    const std::uint64_t id = next_id_++;
    Json r = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    send_line(r.dump());
    for (;;) {
        auto reply = read_json();
        if (!reply) throw std::runtime_error("the server closed the connection");
        if (reply->is_object() && reply->contains("method")) {
            notifications_.push_back(std::move(*reply));
            continue;
        }
        return *reply;
    }
}

// Kept notifications come first, oldest first. Otherwise the next line is returned whatever it
// holds, so no reply should be outstanding.
std::optional<Json> ScriptedClient::next_notification() {
    if (!notifications_.empty()) {
        Json n = std::move(notifications_.front());
        notifications_.pop_front();
        return n;
    }
    return read_json();
}

// There is no false result: a connection that stays open and quiet ends in the exception from
// wait().
bool ScriptedClient::closed_by_server() {
    while (read_line()) {}
    return true;
}

}  // namespace tarvenix::electrum::test
