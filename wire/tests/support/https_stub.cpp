/*
 * Makes a certificate authority and a server certificate in memory, then serves HTTPS with them on
 * the loopback addresses from one background thread. The stub holds its TestPki by reference, so
 * the TestPki must outlive it. The thread runs serve to the end for one connection before it
 * accepts the next: TLS handshake, request head, a record of target and server name, then the
 * handler's reply. The handler thus runs on that thread, while the test thread reads the records
 * through getters that share mutex_ with serve. The destructor raises stop_ and joins.
 */
#include "support/https_stub.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/c_handle.hpp"

namespace tarvenix::wire::testing {

namespace {

using KeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = CHandle<X509, X509_free>;
using CtxPtr = CHandle<SSL_CTX, SSL_CTX_free>;
using SslPtr = CHandle<SSL, SSL_free>;
using BioPtr = CHandle<BIO, BIO_free_all>;

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the parser both certificates: "hash" is computed from the subject's key,
    // "keyid:always" is taken from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is null).
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
                  const std::vector<std::pair<int, const char*>>& exts) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    X509* x = cert.get();
    // This is the certificate's own name object, so the CN added below lands in the certificate. A
    // self-signed one then copies it as issuer, which is why the issuer name is set last.
    X509_NAME* name = X509_get_subject_name(x);
    // Version 2 on the wire means X.509 v3, which extensions need. Validity runs from an hour ago
    // to a day ahead, so a small clock difference is tolerated.
    const bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
                    X509_set_pubkey(x, key) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    if (!ok) return nullptr;
    for (const auto& [nid, value] : exts)
        if (!add_ext(x, issuer ? issuer : x, nid, value)) return nullptr;
    // The signature covers the fields set above, so signing comes last. The call returns the
    // signature's length, and 0 is failure.
    if (X509_sign(x, issuer_key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before bio frees it.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool send_all(SSL* ssl, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        default: return "Error";
    }
}

}  // namespace

// Defined here so the header needs no OpenSSL types; ~TestPki is defaulted further down because
// unique_ptr can delete Keys only where it is complete.
struct TestPki::Keys {
    KeyPtr ca_key;
    CertPtr ca_cert;
    KeyPtr server_key;
    CertPtr server_cert;
};

TestPki::TestPki(const std::string& server_name) : keys_(std::make_unique<Keys>()) {
    keys_->ca_key.reset(EVP_EC_gen("P-256"));
    keys_->server_key.reset(EVP_EC_gen("P-256"));
    if (!keys_->ca_key || !keys_->server_key) return;
    // The CA comes first: the server certificate's authority key identifier is taken from the CA's
    // subject key identifier.
    keys_->ca_cert = make_cert(keys_->ca_key.get(), "Test CA", 1, nullptr, keys_->ca_key.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
    if (!keys_->ca_cert) return;
    const std::string san = "DNS:" + server_name;
    keys_->server_cert = make_cert(keys_->server_key.get(), server_name, 2, keys_->ca_cert.get(), keys_->ca_key.get(),
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_subject_alt_name, san.c_str()},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_authority_key_identifier, "keyid:always"}});
    if (!keys_->server_cert) return;
    ca_pem_ = to_pem(keys_->ca_cert.get());
    ok_ = !ca_pem_.empty();
}

TestPki::~TestPki() = default;

HttpsStub::HttpsStub(const TestPki& pki, Handler handler)
    : pki_(pki), handler_(std::move(handler)), v4_("127.0.0.1") {
    if (!pki_.ok() || !v4_.ok()) return;
    // Without an IPv6 loopback, or with the port taken there, only IPv4 is served.
    v6_.emplace("::1", v4_.port());
    if (!v6_->ok()) v6_.reset();
    // Set even when only IPv4 is served. The thread starts after v6_ is settled and reads it
    // without a lock.
    ok_ = true;
    thread_ = std::thread([this] {
        // A client that gives up mid-reply must not kill the test process with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            std::vector<pollfd> fds = {{v4_.fd(), POLLIN, 0}};
            if (v6_) fds.push_back({v6_->fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // SSL_set_fd does not hand over ownership, so serve leaves fd open on every path
                // and the loop closes it.
                serve(fd);
                ::close(fd);
            }
        }
    });
}

HttpsStub::~HttpsStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> HttpsStub::targets() {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::vector<std::string> HttpsStub::server_names() {
    std::lock_guard lock(mutex_);
    return server_names_;
}

void HttpsStub::serve(int fd) {
    // No read may block the loop for long, whatever the client does.
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), pki_.keys().server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), pki_.keys().server_key.get()) != 1)
        return;
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    if (SSL_accept(ssl.get()) != 1) {
        // OpenSSL keeps its error queue per thread, and this thread goes on to the next
        // connection, so old entries are dropped.
        ERR_clear_error();
        return;
    }
    // Null when the client sent no server name; recorded as an empty string so both lists keep one
    // entry per request.
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    const auto first = request.find(' ');
    const auto second = request.find(' ', first + 1);
    // For "GET /a HTTP/1.1", first is 3 and second is 6, so substr(4, 2) gives "/a". A request
    // with fewer than two spaces gives an empty target.
    const std::string target =
        first == std::string::npos || second == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
    {
        // Released before the handler runs, so a handler may call targets() without deadlock, and
        // a held request is already visible to the test.
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
        server_names_.push_back(sni ? sni : "");
    }
    const auto reply = handler_(target);
    if (!reply) {
        // Hold the request until the client closes or the stub stops.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) break;
        }
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply->status) + " " + status_text(reply->status) +
                       "\r\nContent-Type: application/dns-json\r\nConnection: close\r\n";
    if (reply->content_length) head += "Content-Length: " + std::to_string(reply->body.size()) + "\r\n";
    head += "\r\n";
    // Without Content-Length the close is what ends the body, so close_notify goes out only once
    // head and body were written in full.
    if (send_all(ssl.get(), head) && send_all(ssl.get(), reply->body)) SSL_shutdown(ssl.get());
    ERR_clear_error();
}

}  // namespace tarvenix::wire::testing
