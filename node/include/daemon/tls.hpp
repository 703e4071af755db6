// TLS material of the Electrum TLS listener: a self-signed P-256 certificate for "localhost"
// kept in the data directory's "tls" folder, and the server context built from a certificate
// and key in PEM files.
#pragma once

#include <filesystem>

#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "daemon/config.hpp"
#include "daemon/error.hpp"

namespace tarvenix::daemon {

struct TlsPaths {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// The data directory's "tls" folder.
std::filesystem::path tls_directory(const std::filesystem::path& datadir);

// The configured certificate and key, else "cert.pem" and "key.pem" in the "tls" folder.
TlsPaths tls_paths(const Config& config);

// Makes sure "tls" holds a usable pair: when a file is missing or unreadable, the key does
// not match the certificate, or the certificate is outside its validity, a new key and
// certificate replace both; otherwise nothing is written, so a certificate that clients
// pinned stays the same. The folder is created 0700 and "key.pem" written 0600.
Result<void, DaemonError> ensure_tls_material(const std::filesystem::path& datadir);

// A server context with the first certificate of `paths.cert` and the first private key
// (PKCS#8, PKCS#1 or SEC1) of `paths.key`; no client authentication.
Result<boost::asio::ssl::context, DaemonError> load_tls_context(const TlsPaths& paths);

}  // namespace tarvenix::daemon
