/*
 * Walks a table of five networks and checks, for each, the genesis block's hash and proof of work,
 * the name in both directions, and the message start bytes.
 */
#include "bitcoin/network.hpp"

#include <gtest/gtest.h>

namespace tarvenix::bitcoin {
namespace {

TEST(Network, GenesisBlocksAndMessageStarts) {
    struct Case {
        Network network;
        const char* name;
        const char* hash;
        const char* message_start;
    };
    const Case cases[] = {
        {Network::Bitcoin, "bitcoin", "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", "f9beb4d9"},
        {Network::Testnet, "testnet", "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943", "0b110907"},
        {Network::Testnet4, "testnet4", "00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043", "1c163f28"},
        {Network::Signet, "signet", "00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6", "0a03cf40"},
        {Network::Regtest, "regtest", "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206", "fabfb5da"},
    };
    for (const auto& c : cases) {
        const Block& g = genesis_block(c.network);
        // The hash covers the whole header, so a wrong time, nonce, bits or merkle root for a
        // network shows up here.
        EXPECT_EQ(g.hash().to_hex(), c.hash) << c.name;
        EXPECT_TRUE(g.header.check_proof_of_work()) << c.name;
        EXPECT_EQ(network_name(c.network), c.name);
        // Looks the name up again, so the two mappings cannot drift apart for these networks.
        EXPECT_EQ(network_from_name(c.name), c.network);
        EXPECT_EQ(to_hex(message_start(c.network)), c.message_start) << c.name;
    }
    // Checked separately so that a wrong genesis hash can be narrowed down to the merkle root or
    // another header field.
    EXPECT_EQ(genesis_block(Network::Bitcoin).header.merkle_root.to_hex(),
              "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
}

}  // namespace
}  // namespace tarvenix::bitcoin
