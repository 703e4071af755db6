// The daemon's configuration: every start-up option, made with defaults for a network and a
// data directory or converted from the host's record. Fixed once the daemon is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "binding/records.hpp"
#include "bitcoin/network.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"

namespace tarvenix::daemon {

struct Config {
    // Every other option at its default.
    Config(bitcoin::Network network, std::filesystem::path datadir);

    // The host's record. Nothing is rejected here: a block hash that does not read becomes
    // all zeros, and a root that does not read drops the whole assumed accumulator.
    static Config from_binding(const binding::Config& record);

    std::filesystem::path datadir;
    bitcoin::Network network;
    std::vector<std::string> connect;
    // Credential entries "user:salt$hash".
    std::vector<std::string> rpcauth;
    std::string user_agent;
    std::optional<std::vector<std::string>> wallet_xpub;
    std::optional<std::vector<std::string>> wallet_descriptor;
    std::optional<std::filesystem::path> config_file;
    std::optional<std::string> proxy;
    std::optional<std::string> json_rpc_address;
    std::optional<std::string> rpc_user;
    std::optional<std::string> rpc_password;
    std::optional<std::string> rpc_cookie_file;
    std::optional<std::filesystem::path> log_file;
    std::optional<chain::AssumeUtreexoValue> assumeutreexo_value;
    std::optional<std::string> electrum_address;
    std::optional<std::string> electrum_address_tls;
    std::optional<std::filesystem::path> tls_key_path;
    std::optional<std::filesystem::path> tls_cert_path;
    std::optional<std::int32_t> filters_start_height;
    bool disable_dns_seeds = false;
    bool cfilters = false;
    bool no_rpc_cookie_file = false;
    // Carried for the host; nothing reads them.
    bool log_to_stdout = false;
    bool debug = false;
    bool assume_utreexo = false;
    bool enable_electrum_tls = false;
    bool generate_cert = false;
    bool allow_v1_fallback = false;
    bool backfill = false;
    // Never set by the host: they leave a server out of start-up.
    bool disable_json_rpc = false;
    bool disable_electrum = false;
    chain::AssumeValidArg assume_valid = chain::AssumeValidArg::hardcoded();

    friend bool operator==(const Config&, const Config&) = default;
};

// The internal network of a host network member.
bitcoin::Network to_network(binding::Network network);

// HOME joined with ".tarvenix"; the system temporary directory instead when HOME is unset
// or not valid UTF-8.
std::filesystem::path default_datadir();

// An environment variable that is set and valid UTF-8 (an empty value counts).
std::optional<std::string> environment_text(const char* name);

std::uint16_t electrum_port(bitcoin::Network network);
std::uint16_t electrum_tls_port(bitcoin::Network network);
// For a proxy given without a port.
inline constexpr std::uint16_t kDefaultProxyPort = 9050;

}  // namespace tarvenix::daemon
