/*
 * Writes the hints file for a generated chain, reads it back with the node's reader and compares
 * each block's list with the chain's own unspent positions. It also counts the outputs already
 * spent by the tip, to be sure that the lists leave something out.
 */
#include "bridge/hints.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kessor/kessor.hpp"

namespace tarvenix::bridge {
namespace {

TEST(BridgeHints, FileReadsBackThroughTheNodeReader) {
    Chain chain(ChainOptions{17, 4});
    chain.extend(120);
    const auto path = std::filesystem::temp_directory_path() /
                      ("bridge-hints-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&chain)) + ".hints");
    ASSERT_TRUE(write_hints_file(chain, path));
    const auto hints = kessor::read_hints_file(path);
    // Removed before the first check of its contents, so that a failing assertion leaves no file
    // behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(hints);
    EXPECT_EQ(hints->stop_height, chain.height());
    const auto positions = chain.unspent_positions();
    ASSERT_EQ(hints->lists.size(), positions.size());
    std::size_t spent = 0;
    for (std::uint32_t h = 1; h <= chain.height(); ++h) {
        // Lists are keyed by height from 1, while the positions are a vector from 0, so height h
        // belongs to element h - 1.
        EXPECT_EQ(hints->lists.at(h).decompress(), positions[h - 1]) << h;
        std::size_t spendable = 0;
        for (const auto& tx : chain.at(h).block.txdata)
            for (const auto& out : tx.outputs)
                spendable += out.script_pubkey.empty() || out.script_pubkey[0] != bitcoin::OP_RETURN ? 1 : 0;
        // OP_RETURN outputs can never be spent and are not counted, so what the list lacks was
        // spent. With 5 spendable outputs and 3 positions, 2 are added.
        spent += spendable - positions[h - 1].size();
    }
    // Some outputs were spent by the tip, so the lists say more than "everything".
    EXPECT_GT(spent, 20u);
}

}  // namespace
}  // namespace tarvenix::bridge
