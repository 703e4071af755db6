/*
 * Tests how the daemon's Config comes about: its defaults, its conversion from the record the host
 * passes in, and the helpers for the data directory, environment texts and Electrum ports. The
 * conversion returns a Config even for unreadable hashes, so the tests pin down which fields
 * become zero and which are dropped. Environment variables are shared by the whole process, so the
 * tests that change them do it through ScopedEnv, which puts the old state back.
 */
#include "daemon/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvenix::daemon {
namespace {

using bitcoin::Network;

// Both texts have to be valid hex, because the tests dereference the result of from_hex without
// checking it.
const std::string kHash = "000000000000000000026f23a5da1a6f3a2a8eb6a02d9f2b8d5c4f5e64d1e1a2";
const std::string kRoot = "4e8f5d0f1a0b6c8c9f3f2e5d1a7b9c0d4e8f5d0f1a0b6c8c9f3f2e5d1a7b9c0d";

TEST(DaemonConfig, DefaultsForANetworkAndADataDirectory) {
    const Config c(Network::Signet, "/data");
    EXPECT_EQ(c.network, Network::Signet);
    EXPECT_EQ(c.datadir, "/data");
    EXPECT_EQ(c.assume_valid, chain::AssumeValidArg::hardcoded());
    EXPECT_TRUE(c.connect.empty());
    EXPECT_EQ(c.user_agent, "");
    // The optional values are joined with ||, so a single one that is set fails the check, though
    // the message does not say which.
    EXPECT_FALSE(c.config_file || c.proxy || c.log_file || c.assumeutreexo_value || c.filters_start_height);
    EXPECT_FALSE(c.cfilters || c.no_rpc_cookie_file || c.generate_cert || c.disable_json_rpc || c.disable_electrum);
}

// The two Network enums are separate types, so each value is checked by name; a conversion that
// relied on equal numbering would show up here if the orders differ.
TEST(DaemonConfig, HostNetworksMapToTheChainOrder) {
    EXPECT_EQ(to_network(binding::Network::Bitcoin), Network::Bitcoin);
    EXPECT_EQ(to_network(binding::Network::Signet), Network::Signet);
    EXPECT_EQ(to_network(binding::Network::Testnet), Network::Testnet);
    EXPECT_EQ(to_network(binding::Network::Regtest), Network::Regtest);
    EXPECT_EQ(to_network(binding::Network::Testnet4), Network::Testnet4);
}

// Fills the record with a distinct value for most texts, so that mixed-up fields are noticed, and
// leaves some fields unset to see that they stay absent.
TEST(DaemonConfig, FromTheHostRecord) {
    binding::Config r;
    r.datadir = "/d";
    r.network = binding::Network::Regtest;
    r.connect = {"127.0.0.1:18444"};
    r.user_agent = "/ua/";
    r.wallet_xpub = std::vector<std::string>{"xpub"};
    r.config_file = "rel/config.toml";
    r.proxy = "127.0.0.1";
    r.json_rpc_address = "127.0.0.1:1";
    // A flag in the record but a path in the Config: true turns into "debug.log", as checked
    // below.
    r.log_to_file = true;
    r.zmq_address = "tcp://ignored";
    r.electrum_address = "127.0.0.1:2";
    r.tls_key_path = "k.pem";
    // Negative heights must come through unchanged, so the field has to stay signed on both sides.
    r.filters_start_height = -1;
    r.cfilters = r.generate_cert = r.backfill = r.allow_v1_fallback = r.enable_electrum_tls = true;
    r.assume_valid = {binding::AssumeValidArg::Kind::UserInput, kHash};
    // The order is block hash, height, roots, leaves: 7 is the height and 3 the number of leaves,
    // independent of the two roots listed.
    r.assumeutreexo_value = binding::AssumeUtreexoValue{kHash, 7, {kRoot, kRoot}, 3};

    const Config c = Config::from_binding(r);
    EXPECT_EQ(c.datadir, "/d");
    EXPECT_EQ(c.network, Network::Regtest);
    EXPECT_EQ(c.connect, r.connect);
    EXPECT_EQ(c.user_agent, "/ua/");
    EXPECT_EQ(c.wallet_xpub, r.wallet_xpub);
    EXPECT_EQ(c.config_file, std::filesystem::path("rel/config.toml"));
    EXPECT_EQ(c.proxy, "127.0.0.1");
    EXPECT_EQ(c.json_rpc_address, "127.0.0.1:1");
    // Relative, not joined with the data directory.
    EXPECT_EQ(c.log_file, std::filesystem::path("debug.log"));
    EXPECT_EQ(c.electrum_address, "127.0.0.1:2");
    EXPECT_EQ(c.tls_key_path, std::filesystem::path("k.pem"));
    EXPECT_FALSE(c.tls_cert_path);
    EXPECT_EQ(c.filters_start_height, -1);
    EXPECT_TRUE(c.cfilters && c.generate_cert && c.backfill && c.allow_v1_fallback && c.enable_electrum_tls);
    EXPECT_FALSE(c.rpc_user || c.rpc_password || c.rpc_cookie_file || c.no_rpc_cookie_file);
    EXPECT_EQ(c.assume_valid, chain::AssumeValidArg::user_input(*bitcoin::uint256::from_hex(kHash)));
    // ASSERT rather than EXPECT, because the lines after it dereference the optional; the size
    // check before roots[0] has the same reason.
    ASSERT_TRUE(c.assumeutreexo_value);
    EXPECT_EQ(c.assumeutreexo_value->block_hash, *bitcoin::uint256::from_hex(kHash));
    EXPECT_EQ(c.assumeutreexo_value->height, 7u);
    EXPECT_EQ(c.assumeutreexo_value->leaves, 3u);
    ASSERT_EQ(c.assumeutreexo_value->roots.size(), 2u);
    EXPECT_EQ(c.assumeutreexo_value->roots[0].to_string(), kRoot);
}

// Bad texts have different effects. An unreadable hash turns into the zero hash and the rest is
// kept, while one unreadable root among several discards the whole assumeutreexo value, since a
// set with a gap would be a different set.
TEST(DaemonConfig, UnreadableTextsBecomeZerosOrNothing) {
    binding::Config r;
    r.assume_valid = {binding::AssumeValidArg::Kind::UserInput, "not a hash"};
    r.assumeutreexo_value = binding::AssumeUtreexoValue{"zz", 1, {kRoot, "bad root", kRoot}, 2};
    const Config c = Config::from_binding(r);
    EXPECT_EQ(c.assume_valid, chain::AssumeValidArg::user_input(bitcoin::uint256{}));
    EXPECT_FALSE(c.assumeutreexo_value);

    // The same bad hash with no roots: the value now survives with a zero block hash, which shows
    // that the bad root caused the loss above.
    r.assumeutreexo_value = binding::AssumeUtreexoValue{"zz", 1, {}, 0};
    const Config empty_roots = Config::from_binding(r);
    ASSERT_TRUE(empty_roots.assumeutreexo_value);
    EXPECT_TRUE(empty_roots.assumeutreexo_value->block_hash.is_zero());
    EXPECT_TRUE(empty_roots.assumeutreexo_value->roots.empty());

    r.assume_valid = {binding::AssumeValidArg::Kind::Disabled, ""};
    EXPECT_EQ(Config::from_binding(r).assume_valid, chain::AssumeValidArg::disabled());
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
public:
    // A null value means that the variable is to be unset. The old text is copied first, because
    // the pointer from getenv may become invalid once the environment changes.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Nested objects for the same name undo their changes correctly, since destructors run in
    // reverse order of construction.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Absent means that the variable was not set before, which is different from set but empty,
    // and the destructor then unsets it again.
    std::optional<std::string> old_;
};

// HOME comes first and TMPDIR is the fallback. The inner blocks end each HOME setting before the
// next one starts.
TEST(DaemonConfig, DefaultDataDirectoryFromHome) {
    {
        ScopedEnv home("HOME", "/x");
        EXPECT_EQ(default_datadir(), std::filesystem::path("/x/.tarvenix"));
    }
    // Stays in force to the end of the test, for both cases that fall back to it.
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    {
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(default_datadir(), std::filesystem::path("/var/tmp/.tarvenix"));
    }
    // A HOME that is not valid UTF-8 is passed over as if it were unset.
    ScopedEnv home("HOME", "/bad\xff");
    EXPECT_EQ(default_datadir(), std::filesystem::path("/var/tmp/.tarvenix"));
}

// The bytes C3 A9 form one complete two-byte character and are accepted; C3 alone is a sequence
// cut short and yields nothing. A variable set to an empty text still gives a value, unlike one
// that is unset.
TEST(DaemonConfig, EnvironmentTextsMustBeUtf8) {
    {
        ScopedEnv xpub("WALLET_XPUB", "tpub\xC3\xA9");
        EXPECT_EQ(environment_text("WALLET_XPUB"), "tpub\xC3\xA9");
    }
    {
        ScopedEnv xpub("WALLET_XPUB", "");
        EXPECT_EQ(environment_text("WALLET_XPUB"), "");
    }
    {
        ScopedEnv xpub("WALLET_XPUB", "\xC3");
        EXPECT_FALSE(environment_text("WALLET_XPUB"));
    }
    ScopedEnv xpub("WALLET_XPUB", nullptr);
    EXPECT_FALSE(environment_text("WALLET_XPUB"));
}

// The TLS port is always the plain port plus one, for example 50001 and 50002 on the Bitcoin
// network.
TEST(DaemonConfig, ElectrumPortsPerNetwork) {
    const std::pair<Network, std::uint16_t> plain[] = {{Network::Bitcoin, 50001}, {Network::Testnet, 30001},
                                                       {Network::Testnet4, 40001}, {Network::Signet, 60001},
                                                       {Network::Regtest, 20001}};
    for (const auto& [network, port] : plain) {
        EXPECT_EQ(electrum_port(network), port);
        EXPECT_EQ(electrum_tls_port(network), port + 1);
    }
}

}  // namespace
}  // namespace tarvenix::daemon
