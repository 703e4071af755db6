#include "daemon/tls.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/c_handle.hpp"
#include "base/testing/skip.hpp"
#include "base/testing/temp_dir.hpp"
#include "daemon_support.hpp"

namespace tarvenix::daemon {
namespace {

namespace fs = std::filesystem;
using test::contents;
using test::run;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class TlsMaterial : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path cert() const { return dir.path() / "tls" / "cert.pem"; }
    fs::path key() const { return dir.path() / "tls" / "key.pem"; }
    TlsPaths paths() const { return {cert(), key()}; }

    void ensure() {
        const auto made = ensure_tls_material(dir.path());
        ASSERT_TRUE(made) << made.error().to_string();
    }
};

TEST_F(TlsMaterial, SelfSignedP256ForLocalhost) {
    ensure();
    EXPECT_EQ(mode_of(dir.path() / "tls"), 0700u);
    EXPECT_EQ(mode_of(key()), 0600u);
    EXPECT_TRUE(contents(key()).starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(contents(cert()).starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_FALSE(fs::exists(dir.path() / "tls" / "key.pem.tmp"));

    const auto text = run("openssl x509 -noout -text -in '" + cert().string() + "'");
    if (!text) TVX_SKIP_OR_FAIL("the openssl command is not available");
    EXPECT_NE(text->find("NIST CURVE: P-256"), std::string::npos) << *text;
    EXPECT_NE(text->find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << *text;
    EXPECT_NE(text->find("DNS:localhost"), std::string::npos) << *text;
    const auto check = run("openssl x509 -noout -checkend 311040000 -in '" + cert().string() + "'");
    EXPECT_TRUE(check) << "valid for less than about nine years";
}

TEST_F(TlsMaterial, KeptWhileUsable) {
    ensure();
    const std::string first_cert = contents(cert());
    const std::string first_key = contents(key());
    ensure();
    EXPECT_EQ(contents(cert()), first_cert);
    EXPECT_EQ(contents(key()), first_key);
}

TEST_F(TlsMaterial, MissingOrUnreadableOrMismatchedIsReplaced) {
    ensure();
    const std::string first_cert = contents(cert());

    fs::remove(key());
    ensure();
    EXPECT_NE(contents(cert()), first_cert);
    EXPECT_TRUE(load_tls_context(paths())) << "a new pair that matches";

    std::ofstream(cert(), std::ios::trunc) << "not a certificate";
    ensure();
    EXPECT_TRUE(load_tls_context(paths()));

    // Another pair's key beside this certificate.
    const testing::TempDir other;
    ASSERT_TRUE(ensure_tls_material(other.path()));
    fs::copy_file(other.path() / "tls" / "key.pem", key(), fs::copy_options::overwrite_existing);
    const std::string mismatched_cert = contents(cert());
    const auto mismatch = load_tls_context(paths());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), DaemonError::Kind::CouldNotConfigureTls);
    ensure();
    EXPECT_NE(contents(cert()), mismatched_cert);
    EXPECT_TRUE(load_tls_context(paths()));
}

// Replaces the certificate by one for the same key that expired yesterday.
void write_expired_certificate(const fs::path& key_path, const fs::path& cert_path) {
    CHandle<FILE, std::fclose> key_file(std::fopen(key_path.c_str(), "r"));
    ASSERT_TRUE(key_file);
    CHandle<EVP_PKEY, EVP_PKEY_free> key(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    CHandle<X509, X509_free> cert(X509_new());
    X509* x = cert.get();
    ASSERT_TRUE(X509_set_version(x, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(x), -2 * 86400) && X509_gmtime_adj(X509_getm_notAfter(x), -86400) &&
                X509_set_pubkey(x, key.get()) == 1 && X509_sign(x, key.get(), EVP_sha256()) > 0);
    CHandle<FILE, std::fclose> out(std::fopen(cert_path.c_str(), "w"));
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_X509(out.get(), x), 1);
}

TEST_F(TlsMaterial, ExpiredCertificateIsReplaced) {
    ensure();
    write_expired_certificate(key(), cert());
    const std::string expired = contents(cert());
    ensure();
    EXPECT_NE(contents(cert()), expired);
    const auto check = run("openssl x509 -noout -checkend 86400 -in '" + cert().string() + "'");
    if (!check) TVX_SKIP_OR_FAIL("the openssl command is not available or the certificate is not valid");
}

// A full handshake between a client and the loaded server context over a memory pair.
bool handshake(SSL_CTX* server_ctx) {
    CHandle<SSL_CTX, SSL_CTX_free> client_ctx(SSL_CTX_new(TLS_client_method()));
    CHandle<SSL, SSL_free> server(SSL_new(server_ctx));
    CHandle<SSL, SSL_free> client(SSL_new(client_ctx.get()));
    BIO* server_bio = nullptr;
    BIO* client_bio = nullptr;
    if (!server || !client || BIO_new_bio_pair(&server_bio, 0, &client_bio, 0) != 1) return false;
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client.get());
        const int s = SSL_do_handshake(server.get());
        if (c == 1 && s == 1) return true;
    }
    return false;
}

TEST_F(TlsMaterial, LoadedContextCompletesAHandshake) {
    ensure();
    auto context = load_tls_context(paths());
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_TRUE(handshake(context->native_handle()));
}

TEST_F(TlsMaterial, FirstCertificateAndFirstKeyOfAnyKind) {
    ensure();
    // The key before the certificate in one file, read as both the certificate and the key.
    const fs::path both = dir.path() / "both.pem";
    std::ofstream(both) << contents(key()) << contents(cert());
    auto from_one_file = load_tls_context({both, both});
    ASSERT_TRUE(from_one_file) << from_one_file.error().to_string();
    EXPECT_TRUE(handshake(from_one_file->native_handle()));

    // The same key in SEC1 form ("EC PRIVATE KEY").
    const auto sec1 = run("openssl ec -in '" + key().string() + "' -out '" + (dir.path() / "sec1.pem").string() + "'");
    if (!sec1) TVX_SKIP_OR_FAIL("the openssl command is not available");
    EXPECT_TRUE(contents(dir.path() / "sec1.pem").starts_with("-----BEGIN EC PRIVATE KEY-----"));
    EXPECT_TRUE(load_tls_context({cert(), dir.path() / "sec1.pem"}));
}

TEST_F(TlsMaterial, ReadingFailures) {
    const auto missing = load_tls_context(paths());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DaemonError::Kind::InvalidCert);
    EXPECT_TRUE(missing.error().to_string().starts_with("Error while reading PKCS#8 certificate Io("));

    ensure();
    const auto no_key = load_tls_context({cert(), cert()});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().to_string(), "Error while reading PKCS#8 private key NoPrivateKey");
    const auto no_cert = load_tls_context({key(), key()});
    ASSERT_FALSE(no_cert);
    EXPECT_EQ(no_cert.error().to_string(), "Error while reading PKCS#8 certificate NoCertificate");
}

TEST(TlsPaths, ConfiguredPathsOrTheTlsFolder) {
    Config config(bitcoin::Network::Regtest, "/d");
    EXPECT_EQ(tls_paths(config).cert, fs::path("/d/tls/cert.pem"));
    EXPECT_EQ(tls_paths(config).key, fs::path("/d/tls/key.pem"));
    config.tls_cert_path = "mine/cert.pem";
    config.tls_key_path = "/etc/key.pem";
    EXPECT_EQ(tls_paths(config).cert, fs::path("mine/cert.pem"));
    EXPECT_EQ(tls_paths(config).key, fs::path("/etc/key.pem"));
}

}  // namespace
}  // namespace tarvenix::daemon
