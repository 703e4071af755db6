// The records that cross the host interface as bytes: the configuration the host passes to
// the record constructor, and the error that `start` hands back. Their byte form is fixed:
// big-endian integers, no alignment or padding, every field present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::binding {

// Wire member numbers. This order is the host's, not the chain parameters' order.
enum class Network : std::int32_t { Bitcoin = 1, Signet = 2, Testnet = 3, Regtest = 4, Testnet4 = 5 };

struct AssumeValidArg {
    enum class Kind : std::int32_t { Disabled = 1, Hardcoded = 2, UserInput = 3 };
    Kind kind = Kind::Hardcoded;
    std::string block_hash;  // UserInput only: 64 hexadecimal digits as the host gave them

    friend bool operator==(const AssumeValidArg&, const AssumeValidArg&) = default;
};

// An accumulator state in the host's text form; the daemon parses it.
struct AssumeUtreexoValue {
    std::string block_hash;
    std::uint32_t height = 0;
    std::vector<std::string> roots;
    std::uint64_t leaves = 0;

    friend bool operator==(const AssumeUtreexoValue&, const AssumeUtreexoValue&) = default;
};

struct Config {
    std::string datadir;
    Network network = Network::Bitcoin;
    bool disable_dns_seeds = false;
    AssumeValidArg assume_valid;
    std::optional<std::vector<std::string>> wallet_xpub;
    std::optional<std::vector<std::string>> wallet_descriptor;
    std::optional<std::string> config_file;
    std::optional<std::string> proxy;
    bool cfilters = false;
    std::optional<std::int32_t> filters_start_height;
    std::optional<std::string> zmq_address;
    std::vector<std::string> connect;
    std::optional<std::string> json_rpc_address;
    bool log_to_stdout = false;
    bool log_to_file = false;
    bool assume_utreexo = false;
    bool debug = false;
    std::string user_agent;
    std::optional<AssumeUtreexoValue> assumeutreexo_value;
    std::optional<std::string> electrum_address;
    bool enable_electrum_tls = false;
    std::optional<std::string> electrum_address_tls;
    std::optional<std::string> tls_key_path;
    std::optional<std::string> tls_cert_path;
    bool generate_cert = false;
    bool allow_v1_fallback = false;
    bool backfill = false;

    friend bool operator==(const Config&, const Config&) = default;
};

// Reads a whole serialized `Config`. Fails at the first fault with its fixed text (for
// example "unexpected byte for Boolean"); bytes left after the record are a fault too.
Result<Config, std::string> read_config(ByteSpan bytes);

// The serialized error member `StartError` with its details text. A text too long for a
// signed 32-bit length ends the process.
Bytes write_start_error(std::string_view details);

}  // namespace tarvenix::binding
