/*
 * Builds start-up error messages from a kind and its text parts. The kind picks a template from
 * one table, the constructor checks that the parts fit its placeholders, and to_string() fills
 * them in from left to right. The named factories turn error codes, paths and chain errors into
 * parts and go through the same constructor, so the check covers them too.
 */
#include "daemon/error.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"

namespace tarvenix::daemon {
namespace {

// Indexed by the numeric value of Kind, so the order here must follow the enum. A text missing at
// the end would still compile: the array pads it with an empty view, which has no placeholders.
constexpr std::array<std::string_view, DaemonError::kKindCount> kTexts = {
    "Encode error: {}",
    "int parse error: {}",
    "Morvex error: {}",
    "Io error {}",
    "Error while validating block: {}",
    "Error during script evaluation: {}",
    "Error with our blockchain backend: {}",
    "Error serializing object {}",
    "Error deserializing toml file {}",
    "Invalid address {}",
    "Miniscript error: {}",
    "Error while reading PKCS#8 private key {}",
    "Error while reading PKCS#8 certificate {}",
    "Error while configuring TLS: {}",
    "Error while generating PKCS#8 keypair: {}",
    "Error while generating certificate param: {}",
    "Error while generating self-signed certificate: {}",
    "Error while creating file at path={}: {}",
    "Data directory at path={} doesn't exist or is not writable",
    "Could not initialize wallet: {}",
    "Could not setup wallet: {}",
    "Could not load compact filters store: {}",
    "Could not create chain provider: {}",
    "Could not create Electrum server: {}",
    "Failed to bind Electrum server: {}",
    "Could not create TLS data directory at path={}: {}",
    "Could not obtain wallet cache: {}",
    "Could not push descriptor to wallet: {}",
    "Invalid IP address: {}",
    "No IP Addresses found for {}",
    "Could not resolve hostname: {}",
    "Failure while loading flat chainstore: {}",
    "Invalid -rpcauth argument.",
    "--rpc-cookie-file={} conflicts with --no-rpc-cookie-file; pick one",
    "no authentication method configured: {}",
    "{} must be ASCII; non-ASCII credentials can never authenticate",
    "--rpc-user '{}' must not contain ':'; it separates user from password in the Authorization header, so "
    "this can never authenticate",
};

constexpr std::string_view kPlaceholder = "{}";

std::string_view text_of(DaemonError::Kind kind) { return kTexts.at(static_cast<std::size_t>(kind)); }

std::size_t placeholders(std::string_view text) {
    std::size_t n = 0;
    // The search resumes two characters on, the length of "{}", so no placeholder is counted
    // twice.
    for (auto at = text.find(kPlaceholder); at != std::string_view::npos; at = text.find(kPlaceholder, at + 2)) ++n;
    return n;
}

}  // namespace

DaemonError::DaemonError(Kind kind, std::vector<std::string> parts) : kind_(kind), parts_(std::move(parts)) {
    // A wrong number of parts is a programming mistake, not a run-time condition, hence the abort.
    // A kind used with path_io() needs a text with two placeholders, one for the path and one for
    // the reason.
    if (parts_.size() != placeholders(text_of(kind))) std::abort();
}

DaemonError DaemonError::io(Kind kind, const std::error_code& error) { return {kind, {error.message()}}; }

DaemonError DaemonError::path(Kind kind, const std::filesystem::path& path) { return {kind, {display_path(path)}}; }

DaemonError DaemonError::path_io(Kind kind, const std::filesystem::path& path, const std::error_code& error) {
    return {kind, {display_path(path), error.message()}};
}

DaemonError DaemonError::blockchain(Kind kind, const chain::BlockchainError& error) {
    return {kind, {error.debug()}};
}

// find() needs no check for npos because the constructor matched the counts. Parts are appended to
// the output and never searched, so a part that itself contains "{}" comes out unchanged.
std::string DaemonError::to_string() const {
    const std::string_view text = text_of(kind_);
    std::string out;
    std::size_t from = 0;
    for (const std::string& part : parts_) {
        const std::size_t at = text.find(kPlaceholder, from);
        // For "Error while creating file at path={}: {}" with "a" and "b", the first pass copies
        // up to "path=" and adds "a", the second adds ": " and "b", and the tail is empty.
        out.append(text.substr(from, at - from)).append(part);
        from = at + kPlaceholder.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace tarvenix::daemon
