// Real blocks and headers: decoding, linking, proof of work, merkle roots and the streamed
// ids and sizes against the plain serialization.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "bitcoin/network.hpp"
#include "vector_blocks.hpp"

namespace tarvenix::bitcoin {
namespace {

using testing::as_bytes;

// What the streamed ids and sizes must equal.
void expect_ids_and_sizes_match_serialization(const Transaction& tx) {
    // The plain form without witness data gives the txid and base size, the full form the wtxid
    // and total size. For a transaction without a witness the two are the same bytes.
    const Bytes base = tx.serialize(false);
    const Bytes full = tx.serialize(true);
    EXPECT_EQ(tx.txid(), sha256d(base));
    EXPECT_EQ(tx.wtxid(), sha256d(full));
    EXPECT_EQ(tx.base_size(), base.size());
    EXPECT_EQ(tx.total_size(), full.size());
}

TEST(BlockVectors, Block413567RoundTripsAndCommitsToItsTransactions) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    auto block = decode_block(as_bytes(raw));
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(block->hash().to_hex(), "0000000000000000025aff8be8a55df8f89c77296db6198f272d6577325d4069");
    EXPECT_EQ(block->txdata.size(), 1557u);
    EXPECT_TRUE(block->header.check_proof_of_work());
    EXPECT_EQ(block->serialize(), Bytes(raw.begin(), raw.end()));
    // Preset to the opposite of what is expected, so the check below fails if the function doesn't
    // write it.
    bool mutated = true;
    EXPECT_EQ(block_merkle_root(*block, &mutated), block->header.merkle_root);
    EXPECT_FALSE(mutated);
    for (const auto& tx : block->txdata) {
        EXPECT_FALSE(tx.has_witness());
        EXPECT_EQ(tx.txid(), tx.wtxid());
    }
    // With no witness data each byte counts at the full factor, so the weight is a plain multiple
    // of the raw size.
    EXPECT_EQ(block->weight(), raw.size() * kWitnessScaleFactor);
    EXPECT_FALSE(find_witness_commitment(*block));
    // A sample of 17 transactions, at positions 0, 97 and so on up to 1552.
    for (std::size_t i = 0; i < block->txdata.size(); i += 97) expect_ids_and_sizes_match_serialization(block->txdata[i]);
}

TEST(BlockVectors, DuplicatedLastTransactionKeepsTheRootButIsMutated) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    auto block = decode_block(as_bytes(raw));
    ASSERT_TRUE(block) << to_string(block.error());
    // A merkle level with an odd count pairs its last hash with itself. Appending a copy of
    // transaction 1557 makes that pair explicit and leaves the root unchanged, so only the mutated
    // flag tells the two blocks apart.
    ASSERT_EQ(block->txdata.size() % 2, 1u) << "the attack needs an odd transaction count";
    block->txdata.push_back(block->txdata.back());
    bool mutated = false;
    EXPECT_EQ(block_merkle_root(*block, &mutated), block->header.merkle_root);
    EXPECT_TRUE(mutated);
}

TEST(BlockVectors, MainnetBlocks1To255LinkAndCommitToTheirTransactions) {
    TVX_LOAD_MAINNET_BLOCKS_OR_SKIP(records);
    ASSERT_EQ(records.size(), 255u);
    // The records start at height 1, so the genesis block comes from the library and record i is
    // height i + 1.
    uint256 prev = genesis_block(Network::Bitcoin).hash();
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("height " + std::to_string(i + 1));
        auto block = decode_block(records[i]);
        ASSERT_TRUE(block) << to_string(block.error());
        EXPECT_EQ(block->header.prev_blockhash, prev);
        EXPECT_TRUE(block->header.check_proof_of_work());
        bool mutated = true;
        EXPECT_EQ(block_merkle_root(*block, &mutated), block->header.merkle_root);
        EXPECT_FALSE(mutated);
        EXPECT_EQ(block->serialize(), records[i]);
        EXPECT_EQ(block->weight(), records[i].size() * kWitnessScaleFactor);
        for (const auto& tx : block->txdata) expect_ids_and_sizes_match_serialization(tx);
        // Carries the computed hash forward, so the next block is linked to what was decoded here.
        prev = block->hash();
    }
    // Block 170 holds the first transaction between people.
    auto block170 = decode_block(records[169]);
    ASSERT_TRUE(block170);
    ASSERT_EQ(block170->txdata.size(), 2u);
    EXPECT_EQ(block170->txdata[1].txid().to_hex(), "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16");
}

// Lines marked "fork:" hold a second branch. Both branches start from the testnet genesis block,
// so each is walked separately from there.
TEST(BlockVectors, Testnet3HeadersLinkAndMeetTheirTargets) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockheader_testnet3.hex");
    std::vector<BlockHeader> chain, fork;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const bool is_fork = line.starts_with("fork:");
        // Drops the five characters of "fork:" before decoding the hex.
        auto bytes = from_hex(is_fork ? line.substr(5) : line);
        ASSERT_TRUE(bytes) << line;
        auto header = decode_header(*bytes);
        ASSERT_TRUE(header) << to_string(header.error());
        (is_fork ? fork : chain).push_back(*header);
    }
    ASSERT_EQ(chain.size(), 546u);
    ASSERT_EQ(fork.size(), 2u);
    const uint256 genesis = genesis_block(Network::Testnet).hash();
    for (const auto* headers : {&chain, &fork}) {
        uint256 prev = genesis;
        for (const auto& h : *headers) {
            EXPECT_EQ(h.prev_blockhash, prev);
            EXPECT_TRUE(h.check_proof_of_work());
            prev = h.hash();
        }
    }
    // Both first headers name genesis as their parent, so they must differ for this to be a real
    // fork.
    EXPECT_NE(fork[0].hash(), chain[0].hash());
}

// The testnet3 blocks of the BIP158 vectors, one of them with witness data: BIP144 decoding
// of real segwit transactions, and the coinbase commitment to their witness ids (BIP141).
TEST(BlockVectors, TestnetBlocksCommitToTheirWitnesses) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockfilters.json");
    const auto rows = nlohmann::json::parse(text);
    std::size_t blocks = 0, commitments = 0, witness_txs = 0;
    for (const auto& row : rows) {
        // The size is tested first because at(0) throws on an empty row.
        if (row.size() < 3 || !row.at(0).is_number()) continue;  // the column titles
        SCOPED_TRACE("height " + std::to_string(row.at(0).get<int>()));
        const Bytes raw = from_hex(row.at(2).get<std::string>()).value();
        auto block = decode_block(raw);
        ASSERT_TRUE(block) << to_string(block.error());
        ++blocks;
        EXPECT_EQ(block->hash().to_hex(), row.at(1).get<std::string>());
        EXPECT_EQ(block->serialize(), raw);
        EXPECT_TRUE(block->header.check_proof_of_work());
        bool mutated = true;
        EXPECT_EQ(block_merkle_root(*block, &mutated), block->header.merkle_root);
        EXPECT_FALSE(mutated);
        // Base bytes count four times and witness bytes once. A block of 300 bytes, 200 of them
        // without witness data, weighs 200 * 3 + 300 = 900.
        EXPECT_EQ(block->weight(), block->serialize(false).size() * (kWitnessScaleFactor - 1) + raw.size());
        for (const auto& tx : block->txdata) {
            expect_ids_and_sizes_match_serialization(tx);
            // The coinbase is left out because its witness holds only the reserved value, which
            // would not show that real spends with witnesses were decoded.
            if (!tx.is_coinbase() && tx.has_witness()) ++witness_txs;
        }
        const auto commitment = find_witness_commitment(*block);
        // Blocks without a commitment are valid and have nothing more to compare; the count at the
        // end makes sure that at least one block got past here.
        if (!commitment) continue;
        ++commitments;
        // The coinbase's witness is the single 32-byte reserved value.
        const Witness& reserved = block->txdata[0].inputs.at(0).witness;
        ASSERT_EQ(reserved.size(), 1u);
        // The fixed-size span below requires exactly 32 bytes, so this must stop the test rather
        // than just record a failure.
        ASSERT_EQ(reserved[0].size(), 32u);
        // The commitment hashes the witness merkle root together with the reserved value, so both
        // are recomputed from the decoded block.
        EXPECT_EQ(compute_witness_commitment(block_witness_merkle_root(*block),
                                             uint256::from_bytes(std::span<const std::uint8_t, 32>(reserved[0].data(), 32))),
                  commitment->hash);
    }
    EXPECT_EQ(blocks, 10u);
    EXPECT_GE(commitments, 1u);
    EXPECT_GE(witness_txs, 1u);
}

}  // namespace
}  // namespace tarvenix::bitcoin
