// A wallet-like session of an Electrum client written in Python for this test: version,
// header chunks, 20 subscribed scripts with their histories, transactions and proofs, and a
// broadcast, every answer checked by the client.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "base/testing/skip.hpp"
#include "base/testing/temp_dir.hpp"
#include "server_harness.hpp"

namespace tarvenix::electrum::test {
namespace {

using bitcoin::TxOut;

// The exit status is 0 only when python3 starts and imports all three modules, so a missing
// interpreter and an incomplete one give the same answer.
bool have_python() { return std::system("python3 -c 'import hashlib, json, socket' >/dev/null 2>&1") == 0; }

TEST(ElectrumSession, PythonClientDrivesAWalletSession) {
    if (!have_python()) TVX_SKIP_OR_FAIL("python3 is not installed");
    ServerHarness h;
    for (int i = 0; i < 104; ++i) h.mine();

    constexpr std::uint32_t kScripts = 20;
    std::vector<bitcoin::Script> scripts;
    for (std::uint32_t i = 0; i < kScripts; ++i) {
        scripts.push_back(wallet_script(7600 + i));
        // Watched before any paying block is mined, so that the wallet records the payments as the
        // blocks connect.
        ASSERT_TRUE(h.wallet().cache_address(scripts.back()));
    }
    std::map<std::uint32_t, std::vector<std::pair<bitcoin::uint256, std::uint32_t>>> history;
    std::map<std::uint32_t, std::int64_t> balance;
    // Four blocks, each with one transaction paying half of the scripts, the halves taking
    // turns: every script has two confirmed transactions.
    for (std::uint32_t round = 0; round < 4; ++round) {
        std::vector<TxOut> outputs;
        for (std::uint32_t k = 0; k < 10; ++k) {
            const std::uint32_t index = (round % 2) * 10 + k;
            // The amount depends on script and round, so a mix-up shows in the balance: script 3
            // gets 1003 in round 0 and 1005 in round 2, together 2008.
            outputs.push_back(TxOut{1'000 + index + round, scripts[index]});
        }
        const auto tx = pay(h.builder().take_coins(1).at(0), outputs);
        const auto built = h.mine({tx});
        for (std::uint32_t k = 0; k < 10; ++k) {
            const std::uint32_t index = (round % 2) * 10 + k;
            // `outputs` holds just this round's ten payments and is read with `k`; the maps cover
            // all 20 scripts and need `index`.
            history[index].emplace_back(tx.txid(), built.height);
            balance[index] += outputs[k].value;
        }
    }
    // Built but not mined: the histories and balances below leave it out, and the Python client
    // gets its bytes to send.
    const auto broadcast = pay(h.builder().take_coins(1).at(0), {TxOut{5'000, scripts[0]}});

    Json want = {{"tip_height", h.chain().get_height()}, {"broadcast_hex", to_hex(broadcast.serialize())}};
    want["scripts"] = Json::array();
    for (std::uint32_t i = 0; i < kScripts; ++i) {
        Json items = Json::array();
        for (const auto& [txid, height] : history[i]) items.push_back(Json::array({txid.to_hex(), height}));
        want["scripts"].push_back({{"script_hash", script_hash_hex(scripts[i])}, {"history", items}, {"balance", balance[i]}});
    }
    tarvenix::testing::TempDir dir;
    const auto expectations = dir.path() / "expectations.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(expectations) << want.dump();

    const std::string command = "python3 " TVX_ELECTRUM_SESSION_SCRIPT " " + std::to_string(h.plain_port()) + " " +
                                expectations.string() + " 2>&1";
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) output += buffer;
    // `pclose` waits for the child and returns its wait status, 0 for a normal exit with code 0.
    const int status = ::pclose(out);
    EXPECT_EQ(status, 0) << output;
    // 109 headers are heights 0 to 108: genesis, the 104 blocks mined first and the four paying
    // ones.
    EXPECT_NE(output.find("session ok: 20 scripts, 109 headers"), std::string::npos) << output;
}

}  // namespace
}  // namespace tarvenix::electrum::test
