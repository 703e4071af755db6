/*
 * Checks that a chain written to a file reads back with the same records, and that the reader
 * returns nothing when the file is absent, altered, or asked for under another height or other
 * options. Each test starts from a fixture that builds a chain of 106 blocks and removes its file
 * afterwards.
 */
#include "bridge/chain_file.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tarvenix::bridge {
namespace {

class ChainFileTest : public ::testing::Test {
protected:
    ChainFileTest() {
        chain_.extend(106);
        // The process id and test name keep parallel runs from sharing a file.
        path_ = std::filesystem::temp_directory_path() /
                ("bridge-chain-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin");
    }
    ~ChainFileTest() override {
        // The error_code overload reports a filesystem error without throwing, which would end the
        // process from a destructor.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    static constexpr ChainOptions kOptions{21, 4, 12};
    Chain chain_{kOptions};
    std::filesystem::path path_;
};

TEST_F(ChainFileTest, ReadsBackTheSameRecordsAndHints) {
    ASSERT_TRUE(write_chain_file(chain_, path_));
    auto back = read_chain_file(path_, kOptions, chain_.height());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->height(), chain_.height());
    for (std::uint32_t h = 0; h <= chain_.height(); ++h) {
        const BlockRecord& a = chain_.at(h);
        const BlockRecord& b = back->at(h);
        EXPECT_EQ(b.block, a.block) << h;
        EXPECT_EQ(b.proof, a.proof) << h;
        EXPECT_EQ(b.deleted, a.deleted) << h;
        EXPECT_EQ(b.leaves, a.leaves) << h;
        EXPECT_EQ(b.roots, a.roots) << h;
        EXPECT_EQ(b.filter_header, a.filter_header) << h;
    }
    EXPECT_EQ(back->unspent_positions(), chain_.unspent_positions());
    // Served as it is, never grown: its workload state was not kept.
    EXPECT_THROW(back->extend(1), std::logic_error);
}

TEST_F(ChainFileTest, RefusesAnotherChainOrADamagedFile) {
    EXPECT_FALSE(read_chain_file(path_, kOptions, chain_.height())) << "absent";
    ASSERT_TRUE(write_chain_file(chain_, path_));
    // The file is intact here; only the height, or one option below, differs from what was
    // written.
    EXPECT_FALSE(read_chain_file(path_, kOptions, chain_.height() - 1)) << "another length";
    EXPECT_FALSE(read_chain_file(path_, ChainOptions{21, 4, 13}, chain_.height())) << "other options";

    const auto size = std::filesystem::file_size(path_);
    {
        // Opening for both in and out keeps the contents, where out alone would empty the file.
        // The inner scope closes the stream, so the byte reaches the file before the next read.
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        const char byte = 0x5a;
        f.write(&byte, 1);
    }
    EXPECT_FALSE(read_chain_file(path_, kOptions, chain_.height())) << "a byte changed";
    std::filesystem::resize_file(path_, size - 40);
    EXPECT_FALSE(read_chain_file(path_, kOptions, chain_.height())) << "cut short";
}

}  // namespace
}  // namespace tarvenix::bridge
