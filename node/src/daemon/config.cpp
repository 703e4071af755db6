/*
 * Turns the settings received through the binding into the daemon's own Config, and supplies
 * defaults for the data directory and the Electrum ports. Config::from_binding drives the
 * conversion: it builds the Config from the network and data directory, copies the plain fields
 * and passes the rest through the helpers above it. No step returns an error; input that does not
 * convert is replaced by a fallback or dropped.
 */
#include "daemon/config.hpp"

#include <array>
#include <cstdlib>

#include "base/utf8.hpp"

namespace tarvenix::daemon {
namespace {

// Text that from_hex refuses becomes a value-initialised hash, and the caller gets no sign of it.
bitcoin::uint256 block_hash_or_zero(const std::string& text) {
    return bitcoin::uint256::from_hex(text).value_or(bitcoin::uint256{});
}

chain::AssumeValidArg to_assume_valid(const binding::AssumeValidArg& arg) {
    // Hardcoded leaves the switch for the final return, which also takes any value outside the
    // enumerators.
    switch (arg.kind) {
        case binding::AssumeValidArg::Kind::Disabled:
            return chain::AssumeValidArg::disabled();
        case binding::AssumeValidArg::Kind::UserInput:
            return chain::AssumeValidArg::user_input(block_hash_or_zero(arg.block_hash));
        case binding::AssumeValidArg::Kind::Hardcoded:
            break;
    }
    return chain::AssumeValidArg::hardcoded();
}

std::optional<chain::AssumeUtreexoValue> to_assume_utreexo(const binding::AssumeUtreexoValue& value) {
    chain::AssumeUtreexoValue out;
    out.block_hash = block_hash_or_zero(value.block_hash);
    out.height = value.height;
    out.leaves = value.leaves;
    for (const std::string& root : value.roots) {
        auto hash = accumulator::BitcoinNodeHash::from_str(root);
        // One bad root discards the whole value: three roots with a bad second one give nullopt,
        // not a list of two.
        if (!hash) return std::nullopt;
        out.roots.push_back(*hash);
    }
    return out;
}

std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

}  // namespace

Config::Config(bitcoin::Network network_, std::filesystem::path datadir_)
    : datadir(std::move(datadir_)), network(network_) {}

bitcoin::Network to_network(binding::Network network) {
    switch (network) {
        case binding::Network::Signet:
            return bitcoin::Network::Signet;
        case binding::Network::Testnet:
            return bitcoin::Network::Testnet;
        case binding::Network::Regtest:
            return bitcoin::Network::Regtest;
        case binding::Network::Testnet4:
            return bitcoin::Network::Testnet4;
        case binding::Network::Bitcoin:
            break;
    }
    return bitcoin::Network::Bitcoin;
}

Config Config::from_binding(const binding::Config& r) {
    Config c(to_network(r.network), r.datadir);
    c.connect = r.connect;
    c.user_agent = r.user_agent;
    c.wallet_xpub = r.wallet_xpub;
    c.wallet_descriptor = r.wallet_descriptor;
    c.config_file = optional_path(r.config_file);
    c.proxy = r.proxy;
    c.json_rpc_address = r.json_rpc_address;
    if (r.log_to_file) c.log_file = "debug.log";
    // Stays unset both when the binding gave no value and when one of its roots was refused.
    if (r.assumeutreexo_value) c.assumeutreexo_value = to_assume_utreexo(*r.assumeutreexo_value);
    c.electrum_address = r.electrum_address;
    c.electrum_address_tls = r.electrum_address_tls;
    c.tls_key_path = optional_path(r.tls_key_path);
    c.tls_cert_path = optional_path(r.tls_cert_path);
    c.filters_start_height = r.filters_start_height;
    c.disable_dns_seeds = r.disable_dns_seeds;
    c.cfilters = r.cfilters;
    c.log_to_stdout = r.log_to_stdout;
    c.assume_utreexo = r.assume_utreexo;
    c.debug = r.debug;
    c.enable_electrum_tls = r.enable_electrum_tls;
    c.generate_cert = r.generate_cert;
    c.allow_v1_fallback = r.allow_v1_fallback;
    c.backfill = r.backfill;
    c.assume_valid = to_assume_valid(r.assume_valid);
    return c;
}

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    // check_utf8 tests true for malformed text, so such a variable counts as unset. A variable set
    // to nothing still gives an empty string.
    if (value == nullptr || check_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::filesystem::path default_datadir() {
    if (const auto home = environment_text("HOME")) return std::filesystem::path(*home) / ".tarvenix";
    // The error_code overload reports a missing temporary directory here instead of throwing.
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / ".tarvenix";
}

std::uint16_t electrum_port(bitcoin::Network network) {
    // Indexed by the enumerator's number, so the entries must keep the order of bitcoin::Network;
    // 0 gives 50001. A number of 5 or more makes at() throw std::out_of_range.
    static constexpr std::array<std::uint16_t, 5> kPorts = {50001, 30001, 40001, 60001, 20001};
    return kPorts.at(static_cast<std::size_t>(network));
}

std::uint16_t electrum_tls_port(bitcoin::Network network) {
    // Same order as in electrum_port, each entry one higher: 50001 there is 50002 here.
    static constexpr std::array<std::uint16_t, 5> kPorts = {50002, 30002, 40002, 60002, 20002};
    return kPorts.at(static_cast<std::size_t>(network));
}

}  // namespace tarvenix::daemon
