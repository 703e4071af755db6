// Runs a bridge by hand: a chain of the chosen length served by the chosen personas on
// 127.0.0.1, and the onion-mapping SOCKS5 proxy in front of them, until SIGINT or SIGTERM.
//
//   tvx_bridge [--blocks N] [--seed S] [--persona NAME:v1|v2|either] ... [--hints PATH]
//              [--pay DESCRIPTOR:COUNT] [--inputs K] [--cache PATH]
//
// With --inputs the blocks are many-input blocks of K key-path spends each (ChainOptions).
// With --cache the chain is read from that file when it holds the chain these options make,
// and otherwise made and written there (not with --pay).
// With --pay the blocks pay the first COUNT scripts of the descriptor, several times each
// over several blocks, and one line per payment says what was paid ("paid INDEX SCRIPT
// VALUE TXID:VOUT HEIGHT"). Then one line per persona ("persona NAME TRANSPORT PORT ONION"),
// "proxy PORT" and "ready", and "stopped" once every listener is closed.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "bridge/bridge.hpp"
#include "bridge/chain_file.hpp"
#include "bridge/hints.hpp"
#include "watch_only/descriptor/output_descriptor.hpp"

namespace {

using namespace tarvenix::bridge;

struct Args {
    std::uint32_t blocks = 200;
    std::uint64_t seed = 1;
    std::vector<PersonaOptions> personas;
    std::string hints;
    std::vector<tarvenix::bitcoin::Script> pay_to;
    std::uint32_t inputs = 0;
    std::string cache;
};

// DESCRIPTOR:COUNT, split at the last colon (key origins hold none, but be lenient).
bool parse_pay(const std::string& value, std::vector<tarvenix::bitcoin::Script>& out) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    const auto count = std::strtoul(value.c_str() + colon + 1, &end, 10);
    if (*end != 0 || count == 0 || count > 100'000) return false;
    auto descriptor = tarvenix::watch_only::descriptor::Descriptor::parse(value.substr(0, colon));
    if (!descriptor || descriptor->path_count() != 1) {
        std::cerr << "bad descriptor: " << (descriptor ? "several paths" : descriptor.error()) << "\n";
        return false;
    }
    auto scripts = descriptor->scripts(0, static_cast<std::uint32_t>(count));
    if (!scripts) {
        std::cerr << "cannot derive: " << scripts.error() << "\n";
        return false;
    }
    out = std::move(*scripts);
    return true;
}

int usage() {
    std::cerr << "usage: tvx_bridge [--blocks N] [--seed S] [--persona NAME:v1|v2|either]... [--hints PATH]"
                 " [--pay DESCRIPTOR:COUNT] [--inputs K] [--cache PATH]\n";
    return 2;
}

bool parse(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        char* end = nullptr;
        if (flag == "--blocks") {
            args.blocks = static_cast<std::uint32_t>(std::strtoul(value.c_str(), &end, 10));
            if (*end != 0) return false;
        } else if (flag == "--seed") {
            args.seed = std::strtoull(value.c_str(), &end, 10);
            if (*end != 0) return false;
        } else if (flag == "--persona") {
            const auto colon = value.find(':');
            PersonaOptions p;
            p.name = value.substr(0, colon);
            const std::string mode = colon == std::string::npos ? "either" : value.substr(colon + 1);
            if (mode == "v1") p.transport = TransportMode::V1;
            else if (mode == "v2") p.transport = TransportMode::V2;
            else if (mode == "either") p.transport = TransportMode::Either;
            else return false;
            if (p.name.empty()) return false;
            args.personas.push_back(std::move(p));
        } else if (flag == "--hints") {
            args.hints = value;
        } else if (flag == "--pay") {
            if (!parse_pay(value, args.pay_to)) return false;
        } else if (flag == "--inputs") {
            const auto inputs = std::strtoul(value.c_str(), &end, 10);
            if (*end != 0 || inputs > 10'000) return false;
            args.inputs = static_cast<std::uint32_t>(inputs);
        } else if (flag == "--cache") {
            args.cache = value;
        } else {
            return false;
        }
    }
    if (args.personas.empty()) args.personas.push_back(PersonaOptions{});
    return args.cache.empty() || args.pay_to.empty();
}

const char* mode_name(TransportMode m) {
    switch (m) {
        case TransportMode::V1: return "v1";
        case TransportMode::V2: return "v2";
        case TransportMode::Either: return "either";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) return usage();

    // Blocked before any thread starts, so that every thread leaves them to sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const ChainOptions options{args.seed, 4, args.inputs};
    std::shared_ptr<Chain> chain;
    if (!args.cache.empty())
        if (auto cached = read_chain_file(args.cache, options, args.blocks))
            chain = std::make_shared<Chain>(std::move(*cached));
    if (!chain) {
        chain = std::make_shared<Chain>(options, args.pay_to);
        chain->extend(args.blocks);
        if (!args.cache.empty() && !write_chain_file(*chain, args.cache))
            std::cerr << "warning: cannot write " << args.cache << "\n";
    }
    for (const Payment& p : chain->payments())
        std::cout << "paid " << p.script << " " << tarvenix::to_hex(args.pay_to[p.script].bytes()) << " " << p.value
                  << " " << p.outpoint.txid.to_hex() << ":" << p.outpoint.vout << " " << p.height << "\n";
    if (chain->payments().size() < args.pay_to.size() * kPaymentsPerScript)
        std::cerr << "warning: only " << chain->payments().size() << " payments fit in " << args.blocks << " blocks\n";
    if (!args.hints.empty() && !write_hints_file(*chain, args.hints)) {
        std::cerr << "cannot write " << args.hints << "\n";
        return 1;
    }
    Bridge bridge;
    for (const auto& options : args.personas) {
        const Persona& p = bridge.add(chain, options);
        std::cout << "persona " << options.name << " " << mode_name(options.transport) << " " << p.port() << " "
                  << p.onion_name() << "\n";
    }
    std::cout << "tip " << chain->height() << " " << chain->tip().hash.to_hex() << "\n";
    std::cout << "proxy " << bridge.proxy().port() << "\nready" << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    bridge.stop();
    std::cout << "stopped" << std::endl;
    return 0;
}
