/*
 * Checks how node_config() turns the daemon's Config into the configuration the node runs with, or
 * into a DaemonError. Most options are carried over as they are. Two need work on the way: the
 * proxy text is resolved to a socket address, and the assumed accumulator comes either from a
 * given value or from the network's built-in one.
 */
#include "daemon/node_config.hpp"

#include <gtest/gtest.h>

namespace tarvenix::daemon {
namespace {

TEST(NodeConfig, CarriesTheOptionsTheNodeUses) {
    Config c(bitcoin::Network::Signet, "/data");
    c.connect = {"1.2.3.4:8333"};
    c.user_agent = "";
    // A negative height has to pass through with its sign.
    c.filters_start_height = -10;
    c.cfilters = true;
    c.backfill = true;
    c.allow_v1_fallback = false;
    c.disable_dns_seeds = true;
    c.proxy = "127.0.0.1";
    const auto node = node_config(c);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ(node->connect, c.connect);
    EXPECT_EQ(node->datadir, "/data");
    EXPECT_EQ(node->user_agent, "");
    EXPECT_EQ(node->filter_start_height, -10);
    EXPECT_TRUE(node->cfilters);
    EXPECT_TRUE(node->backfill);
    EXPECT_FALSE(node->allow_v1_fallback);
    EXPECT_TRUE(node->disable_dns_seeds);
    EXPECT_EQ(node->network, bitcoin::Network::Signet);
    ASSERT_TRUE(node->proxy);
    // The proxy was given without a port, so 9050 is filled in.
    EXPECT_EQ(node->proxy->to_string(), "127.0.0.1:9050");
    EXPECT_FALSE(node->assume_utreexo);
    // Fields the daemon never sets keep the engine's defaults.
    EXPECT_EQ(node->max_banscore, 100u);
    EXPECT_FALSE(node->compare_peer_accumulators);
}

TEST(NodeConfig, AssumedAccumulator) {
    Config c(bitcoin::Network::Regtest, "/data");
    c.assume_utreexo = true;
    auto builtin = node_config(c);
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->assume_utreexo, chain::get_builtin_assume_utreexo(bitcoin::Network::Regtest).value());

    chain::AssumeUtreexoValue given;
    given.height = 7;
    c.assumeutreexo_value = given;
    // The flag is still set from above, so this shows that a given value wins over the built-in
    // one.
    EXPECT_EQ(node_config(c)->assume_utreexo, given);

    // These networks have no built-in accumulator, so turning the option on without a value is
    // refused, with a text that tells the user what to supply.
    for (const auto network : {bitcoin::Network::Bitcoin, bitcoin::Network::Signet}) {
        Config none(network, "/data");
        none.assume_utreexo = true;
        const auto refused = node_config(none);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), DaemonError::Kind::CouldNotCreateChainProvider);
        EXPECT_NE(refused.error().to_string().find("give the accumulator in the configuration"), std::string::npos);
    }
}

TEST(NodeConfig, ProxyThatDoesNotResolve) {
    Config c(bitcoin::Network::Regtest, "/data");
    c.proxy = "nonsense";
    // A proxy that cannot be resolved fails the whole conversion; the node is not configured
    // without it.
    const auto refused = node_config(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Invalid IP address: invalid IP address syntax");
}

}  // namespace
}  // namespace tarvenix::daemon
