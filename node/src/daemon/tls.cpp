/*
 * Provides the certificate and key for the Electrum TLS listener. ensure_tls_material() keeps a
 * usable pair in the data directory or writes a new self-signed one, and load_tls_context() reads
 * a pair from the given paths into a server context. Both go through read_pair(), which takes the
 * first fitting PEM section of each file and parses its DER bytes. OpenSSL reports failures
 * through a per-thread queue, so the helpers here empty it once they have taken the reason, and a
 * later error is not blamed on an old entry.
 */
#include "daemon/tls.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/c_handle.hpp"
#include "common/debug_format.hpp"
#include "daemon/files.hpp"

namespace tarvenix::daemon {
namespace {

using Kind = DaemonError::Kind;

using KeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = CHandle<X509, X509_free>;
using BioPtr = CHandle<BIO, BIO_free_all>;

// OPENSSL_free is a macro.
void openssl_free(void* p) { OPENSSL_free(p); }

// Certificate and key files are a few kilobytes.
constexpr std::size_t kMaxPemFile = 1 << 20;
constexpr long kOneDay = 24 * 60 * 60;
// Counted as 10 * 365 + 2.
constexpr int kValidityDays = 3652;  // ten years with their leap days

// The reason of the newest queued OpenSSL error; the queue is emptied.
std::string openssl_error() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // The reason can be null for a code that OpenSSL has no text for, as well as when the queue
    // was empty; both give the generic text.
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

// The debugging form of a TLS library failure.
std::string general(std::string_view text) { return "General(" + common::debug_quoted(text) + ")"; }

constexpr std::array<std::string_view, 1> kCertLabels = {"CERTIFICATE"};
// Three labels, because a key may be stored as PKCS#8 or in the older RSA and EC forms.
// parse_key() detects which one it has been given.
constexpr std::array<std::string_view, 3> kKeyLabels = {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"};

// The DER bytes of the first PEM section with one of `labels`, skipping sections of other
// kinds; the error is the reading failure in debugging form.
Result<Bytes, std::string> first_pem_section(const std::filesystem::path& path, std::span<const std::string_view> labels,
                                             std::string_view missing) {
    auto text = read_file(path, kMaxPemFile);
    if (!text)
        return fail("Io(Os { code: " + std::to_string(text.error().value()) +
                    ", message: " + common::debug_quoted(text.error().message()) + " })");
    // The BIO reads from the string's own memory without copying, so `text` must outlive it. The
    // cast to int cannot overflow, as read_file() limits the size to 1 MiB.
    BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) return fail(general(openssl_error()));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            // Must be looked up before openssl_error() empties the queue. This reason means that
            // no further section begins, which is also how the end of the file shows after
            // sections have been skipped.
            const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
            const std::string reason = openssl_error();
            if (at_end) return fail(std::string(missing));
            return fail("Malformed(" + common::debug_quoted(reason) + ")");
        }
        // OpenSSL allocates these three buffers anew for each section. The owners free them at the
        // end of every pass, and on a match after the bytes have been copied into the result.
        const CHandle<char, openssl_free> owned_name(name);
        const CHandle<char, openssl_free> owned_header(header);
        const CHandle<unsigned char, openssl_free> owned_data(data);
        for (std::string_view label : labels)
            if (label == name) return Bytes(data, data + len);
    }
}

CertPtr parse_certificate(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local copy.
    const unsigned char* p = der.data();
    return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

KeyPtr parse_key(const Bytes& der) {
    const unsigned char* p = der.data();
    return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// Owns both halves; read_pair() returns it only when neither is null.
struct Pair {
    CertPtr cert;
    KeyPtr key;
};

// The pair at `paths`, or the first reading failure as a start-up error.
Result<Pair, DaemonError> read_pair(const TlsPaths& paths) {
    auto cert_der = first_pem_section(paths.cert, kCertLabels, "NoCertificate");
    if (!cert_der) return fail(DaemonError(Kind::InvalidCert, {cert_der.error()}));
    auto key_der = first_pem_section(paths.key, kKeyLabels, "NoPrivateKey");
    if (!key_der) return fail(DaemonError(Kind::InvalidPrivKey, {key_der.error()}));
    Pair pair{parse_certificate(*cert_der), parse_key(*key_der)};
    // A section with the right label can still hold bytes that do not parse, which counts as a TLS
    // configuration error and not as a missing file.
    if (!pair.cert || !pair.key) return fail(DaemonError(Kind::CouldNotConfigureTls, {general(openssl_error())}));
    return pair;
}

bool usable(const Pair& pair) {
    // The key must belong to the certificate and the current time must lie between its dates.
    // X509_cmp_current_time() returns 0 on error, so the strict comparisons also reject a date
    // that cannot be read.
    const bool ok = X509_check_private_key(pair.cert.get(), pair.key.get()) == 1 &&
                    X509_cmp_current_time(X509_get0_notBefore(pair.cert.get())) < 0 &&
                    X509_cmp_current_time(X509_get0_notAfter(pair.cert.get())) > 0;
    // A mismatch is a normal answer here, so the entry it leaves in the queue is dropped.
    ERR_clear_error();
    return ok;
}

bool add_subject_alt_name(X509* cert) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const CHandle<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost"));
    // X509_add_ext stores a copy, so `ext` is still freed here; position -1 appends it.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A version 3 certificate for `key` with a random serial, the name "localhost" as subject and
// issuer and as its one alternative name, valid from a day ago for ten years.
Result<CertPtr, DaemonError> certificate_for(EVP_PKEY* key) {
    const auto param_error = [] { return fail(DaemonError(Kind::CouldNotGenerateCertParam, {openssl_error()})); };
    CertPtr cert(X509_new());
    CHandle<BIGNUM, BN_free> serial(BN_new());
    if (!cert || !serial) return param_error();
    X509* x = cert.get();
    X509_NAME* name = X509_get_subject_name(x);
    static constexpr unsigned char kName[] = "localhost";
    // The chain stops at the first failure, and its order counts: the subject needs its name entry
    // before it is copied as issuer. A serial of at most 159 bits leaves the top bit of 20 bytes
    // clear, so its DER form stays positive without a 21st byte.
    const bool ok = X509_set_version(x, X509_VERSION_3) == 1 &&
                    BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
                    X509_gmtime_adj(X509_getm_notBefore(x), -kOneDay) != nullptr &&
                    X509_time_adj_ex(X509_getm_notAfter(x), kValidityDays, 0, nullptr) != nullptr &&
                    X509_set_pubkey(x, key) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kName, -1, -1, 0) == 1 &&
                    X509_set_issuer_name(x, name) == 1 && add_subject_alt_name(x);
    if (!ok) return param_error();
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it. X509_sign returns the signature's size, so 0 means failure.
    if (X509_sign(x, key, EVP_sha256()) == 0)
        return fail(DaemonError(Kind::CouldNotGenerateSelfSignedCert, {openssl_error()}));
    return cert;
}

// Runs `write` on a memory BIO and returns the text. A failure gives an empty string, which
// write_pem() turns into an I/O error.
template <class Write>
std::string pem_text(Write&& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and goes away with it, so it is copied out.
    return std::string(data, static_cast<std::size_t>(len));
}

Result<void, DaemonError> write_pem(const std::filesystem::path& path, const std::string& pem, mode_t mode) {
    if (pem.empty())
        return fail(DaemonError::path_io(Kind::CouldNotWriteFile, path, std::make_error_code(std::errc::io_error)));
    if (auto written = replace_file(path, pem, mode); !written)
        return fail(DaemonError::path_io(Kind::CouldNotWriteFile, path, written.error()));
    return {};
}

Result<void, DaemonError> create_tls_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    // mkdir() is used for the last level because it sets the mode at creation, leaving no moment
    // with wider access. A directory that already exists is accepted with the mode it has.
    if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = {errno, std::generic_category()};
    if (ec) return fail(DaemonError::path_io(Kind::CouldNotCreateTlsDataDir, dir, ec));
    return {};
}

}  // namespace

std::filesystem::path tls_directory(const std::filesystem::path& datadir) { return datadir / "tls"; }

TlsPaths tls_paths(const Config& config) {
    const auto dir = tls_directory(config.datadir);
    // The two paths fall back separately: a configured certificate with no configured key is
    // paired with "key.pem" in the data directory.
    return {config.tls_cert_path.value_or(dir / "cert.pem"), config.tls_key_path.value_or(dir / "key.pem")};
}

// Works on the default paths in the data directory, not on configured ones. An existing pair is
// kept if it can be read, matches and is in date; otherwise both files are replaced, whatever the
// reason.
Result<void, DaemonError> ensure_tls_material(const std::filesystem::path& datadir) {
    const auto dir = tls_directory(datadir);
    const TlsPaths paths{dir / "cert.pem", dir / "key.pem"};
    if (auto existing = read_pair(paths); existing && usable(*existing)) return {};

    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) TVX_TRY_VOID(create_tls_directory(dir));
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(DaemonError(Kind::CouldNotGenerateKeypair, {openssl_error()}));
    TVX_TRY(cert, certificate_for(key.get()));
    // PKCS#8 ("PRIVATE KEY"), unencrypted.
    const std::string key_pem = pem_text([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string cert_pem = pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    // The key goes first. If the process stops between the two writes, a new key lies beside an
    // old or absent certificate, which the next run finds unusable and replaces. Mode 0600 keeps
    // the key to its owner, while the certificate is public.
    TVX_TRY_VOID(write_pem(paths.key, key_pem, 0600));
    return write_pem(paths.cert, cert_pem, 0644);
}

Result<boost::asio::ssl::context, DaemonError> load_tls_context(const TlsPaths& paths) {
    TVX_TRY(pair, read_pair(paths));
    // Creating the Asio context can throw, so the exception is turned into the same error kind as
    // the failures below.
    try {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
        SSL_CTX* ctx = context.native_handle();
        // Clients are not asked for a certificate.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The certificate and key must both be installed before the last call can compare them.
        // The context takes its own references, so `pair` may be destroyed on return.
        const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                        SSL_CTX_use_certificate(ctx, pair.cert.get()) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        if (!ok) return fail(DaemonError(Kind::CouldNotConfigureTls, {general(openssl_error())}));
        return Result<boost::asio::ssl::context, DaemonError>(std::move(context));
    } catch (const boost::system::system_error& e) {
        return fail(DaemonError(Kind::CouldNotConfigureTls, {general(e.what())}));
    }
}

}  // namespace tarvenix::daemon
