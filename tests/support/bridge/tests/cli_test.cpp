// The command-line wrapper, run as a child process: it prints its personas' ports, serves on
// them, and stops cleanly on SIGINT.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_support/child_process.hpp"
#include "peer_task.hpp"

namespace tarvenix::bridge {
namespace {

namespace pm = wire::peer_message;
using tarvenix::testing::Child;

TEST(BridgeCli, ServesTheChosenChainAndStopsOnSigint) {
    Child child({TVX_BRIDGE_BINARY, "--blocks", "30", "--persona", "plain:v1", "--persona", "enc:v2"});
    std::vector<std::uint16_t> ports;
    std::string tip;
    for (std::string l = child.line(); l != "ready"; l = child.line()) {
        ASSERT_FALSE(l.empty()) << "ended before ready";
        std::istringstream in(l);
        std::string kind, name, mode, onion;
        unsigned port = 0;
        in >> kind;
        if (kind == "persona") {
            in >> name >> mode >> port >> onion;
            EXPECT_EQ(onion.size(), 62u);
            ports.push_back(static_cast<std::uint16_t>(port));
        }
        if (kind == "tip") in >> tip;
    }
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(tip, "30");
    for (const auto port : ports) {
        testing::PeerTask peer(testing::direct(port));
        const auto ready = peer.wait_for<pm::PeerReady>();
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->height, 30u);
    }
    const int status = child.interrupt_and_wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.line(), "stopped");
}

TEST(BridgeCli, PaysTheFirstScriptsOfADescriptor) {
    const std::string descriptor =
        "wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj/0/*)";
    Child child({TVX_BRIDGE_BINARY, "--blocks", "140", "--pay", descriptor + ":3", "--persona", "plain:v1"});
    std::map<unsigned, std::set<unsigned>> heights;
    std::map<unsigned, std::string> scripts;
    unsigned paid = 0;
    for (std::string l = child.line(); l != "ready"; l = child.line()) {
        ASSERT_FALSE(l.empty()) << "ended before ready";
        std::istringstream in(l);
        std::string kind, script, outpoint;
        unsigned index = 0, value = 0, height = 0;
        in >> kind;
        if (kind != "paid") continue;
        in >> index >> script >> value >> outpoint >> height;
        ++paid;
        EXPECT_EQ(script.size(), 44u);  // P2WPKH
        EXPECT_EQ(script.substr(0, 4), "0014");
        if (scripts.contains(index)) {
            EXPECT_EQ(scripts[index], script);
        }
        scripts[index] = script;
        heights[index].insert(height);
        EXPECT_GT(value, 0u);
        EXPECT_EQ(outpoint.size(), 64u + 2);
    }
    EXPECT_EQ(paid, 9u);
    ASSERT_EQ(scripts.size(), 3u);
    for (const auto& [index, at] : heights) EXPECT_GE(at.size(), 2u) << index;
    EXPECT_NE(scripts[0], scripts[1]);
    const int status = child.interrupt_and_wait();
    ASSERT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace tarvenix::bridge
