// Runs a node that syncs from the given bridge ports into a data folder, printing the
// validation index each time it moves, until it is killed or finishes. With "--backfill=H"
// first, the chain is assumed valid up to height H of the test chain, the back-fill runs, and
// the node goes on running (its clock moved on now and then, so that the back-fill's own
// connection upkeep comes) until it is killed; "--backfill-lie=H" assumes a false accumulator
// there.
#include <cstdio>
#include <string>
#include <thread>

#include "sync_harness.hpp"

int main(int argc, char** argv) {
    using namespace tarvenix::wire::node::testing;
    if (argc < 3) return 2;
    tarvenix::wire::UtreexoNodeConfig config;
    config.network = tarvenix::bitcoin::Network::Regtest;
    config.disable_dns_seeds = true;
    int first_port = 2;
    const std::string flag = argv[2];
    const bool backfill = flag.starts_with("--backfill");
    if (backfill) {
        const auto height = static_cast<std::uint32_t>(std::stoul(flag.substr(flag.find('=') + 1)));
        const tarvenix::bridge::BlockRecord& at = spending_chain()->at(height);
        config.assume_utreexo = tarvenix::chain::AssumeUtreexoValue{at.hash, height, at.roots, at.leaves};
        if (flag.starts_with("--backfill-lie=")) {
            auto root = config.assume_utreexo->roots.front().bytes();
            root[0] ^= 1;
            config.assume_utreexo->roots.front() = tarvenix::accumulator::BitcoinNodeHash(root);
        }
        config.backfill = true;
        first_port = 3;
    }
    for (int i = first_port; i < argc; ++i) config.connect.push_back(std::string("127.0.0.1:") + argv[i]);
    SyncHarness h(argv[1], config);
    h.start({10ms, 10ms}, backfill);
    std::uint32_t printed = 0;
    for (unsigned round = 1; !h.wait_end(1ms); ++round) {
        if (backfill && round % 50 == 0) h.clock.advance(11s);
        const std::uint32_t validated = h.chain_state->get_validation_index().value_or(0);
        if (validated == printed) continue;
        printed = validated;
        std::printf("validated %u\n", validated);
        std::fflush(stdout);
    }
    std::printf("done\n");
    return 0;
}
