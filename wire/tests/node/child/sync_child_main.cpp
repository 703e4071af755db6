// Runs a node that syncs from the given bridge ports into a data folder, printing the
// validation index each time it moves, until it is killed or finishes.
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
    for (int i = 2; i < argc; ++i) config.connect.push_back(std::string("127.0.0.1:") + argv[i]);
    SyncHarness h(argv[1], config);
    h.start();
    std::uint32_t printed = 0;
    while (!h.wait_end(1ms)) {
        const std::uint32_t validated = h.chain_state->get_validation_index().value_or(0);
        if (validated == printed) continue;
        printed = validated;
        std::printf("validated %u\n", validated);
        std::fflush(stdout);
    }
    std::printf("done\n");
    return 0;
}
