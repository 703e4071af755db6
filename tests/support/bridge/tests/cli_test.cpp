// The command-line wrapper, run as a child process: it prints its personas' ports, serves on
// them, and stops cleanly on SIGINT.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// The loop below reads the child's output line by line and sorts each line by its first word; any
// other kind of line is skipped. The two persona lines give the ports the test then connects to,
// and the exit status and last line are checked only after the child has been interrupted.
TEST(BridgeCli, ServesTheChosenChainAndStopsOnSigint) {
    Child child({TVX_BRIDGE_BINARY, "--blocks", "30", "--persona", "plain:v1", "--persona", "enc:v2"});
    std::vector<std::uint16_t> ports;
    std::string tip;
    for (std::string l = child.line(); l != "ready"; l = child.line()) {
        // An empty string is taken as the end of the child's output. Without this check the loop
        // would never finish if the child died before printing "ready", since an empty line never
        // equals it.
        ASSERT_FALSE(l.empty()) << "ended before ready";
        std::istringstream in(l);
        std::string kind, name, mode, onion;
        unsigned port = 0;
        in >> kind;
        if (kind == "persona") {
            in >> name >> mode >> port >> onion;
            // A version 3 onion name is 56 base32 characters plus the 6 of ".onion", 62 in all.
            EXPECT_EQ(onion.size(), 62u);
            ports.push_back(static_cast<std::uint16_t>(port));
        }
        if (kind == "tip") in >> tip;
    }
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(tip, "30");
    for (const auto port : ports) {
        // Each peer lives for one round of the loop, so its connection is shut down before the
        // next port is tried and before the child is interrupted.
        testing::PeerTask peer(testing::direct(port));
        const auto ready = peer.wait_for<pm::PeerReady>();
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->height, 30u);
    }
    const int status = child.interrupt_and_wait();
    // WEXITSTATUS means something only for a child that exited by itself, so death by the signal
    // has to be ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.line(), "stopped");
}

TEST(BridgeCli, PaysTheFirstScriptsOfADescriptor) {
    const std::string descriptor =
        "wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj/0/*)";
    // The ":3" suffix asks for the first three scripts of the descriptor, which come back as
    // indexes 0 to 2.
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
        // 44 hex digits are 22 bytes: version 0x00, push length 0x14 and a 20-byte key hash, which
        // is why the text begins with 0014.
        EXPECT_EQ(script.size(), 44u);  // P2WPKH
        EXPECT_EQ(script.substr(0, 4), "0014");
        // An index is paid more than once, and each payment has to go to the script seen for it
        // before.
        if (scripts.contains(index)) {
            EXPECT_EQ(scripts[index], script);
        }
        scripts[index] = script;
        heights[index].insert(height);
        EXPECT_GT(value, 0u);
        // 64 hex digits of transaction id, then a separator and a one-digit output index.
        EXPECT_EQ(outpoint.size(), 64u + 2);
    }
    EXPECT_EQ(paid, 9u);
    ASSERT_EQ(scripts.size(), 3u);
    // The heights are kept in a set, so two payments to one script in the same block count once
    // here; each script must be paid in at least two different blocks.
    for (const auto& [index, at] : heights) EXPECT_GE(at.size(), 2u) << index;
    EXPECT_NE(scripts[0], scripts[1]);
    const int status = child.interrupt_and_wait();
    ASSERT_TRUE(WIFEXITED(status));
}

// The tip line of a bridge run with these arguments ("tip HEIGHT HASH"), stopped after it.
std::string tip_of(std::vector<std::string> args) {
    Child child(std::move(args));
    std::string tip;
    // Stops at "ready" or at the end of output, so a child that fails early gives an empty tip
    // instead of a hang.
    for (std::string l = child.line(); !l.empty() && l != "ready"; l = child.line())
        if (l.rfind("tip ", 0) == 0) tip = l;
    // Waiting for the exit matters to the cache test: the next run must not start while this one
    // may still be using the file.
    child.interrupt_and_wait();
    return tip;
}

TEST(BridgeCli, KeepsAManyInputChainInItsCacheFileAndReadsItBack) {
    // The process id keeps test processes running at the same time from sharing one cache file.
    const auto path = std::filesystem::temp_directory_path() / ("bridge-cli-cache-" + std::to_string(::getpid()));
    const std::vector<std::string> args = {TVX_BRIDGE_BINARY, "--blocks", "105", "--inputs", "8", "--cache",
                                           path.string(), "--persona", "plain:v1"};
    const std::string made = tip_of(args);
    ASSERT_EQ(made.rfind("tip 105 ", 0), 0u) << made;
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto written = std::filesystem::last_write_time(path);
    // Read back, not made again: the same tip, the file left as it was.
    EXPECT_EQ(tip_of(args), made);
    EXPECT_EQ(std::filesystem::last_write_time(path), written);
    // Another chain in the same file is made and written over it.
    std::vector<std::string> other = args;
    // Element 4 is the value after "--inputs", so this position has to follow any change to the
    // argument list above.
    other[4] = "9";
    EXPECT_NE(tip_of(other), made);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarvenix::bridge
