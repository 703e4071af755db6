// The bridge program in a child process, serving a chain of its own to named personas, and
// what it prints of them: each persona's port and onion name, the tip and the proxy's port.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "peer_support/child_process.hpp"

namespace tarvenix::bench {

class BridgeProcess {
public:
    struct Persona {
        std::string name;
        std::uint16_t port = 0;
        std::string onion;
    };

    // `program` serving `blocks` blocks grown from `seed` to `personas` personas named
    // `prefix` and a number, in plain framing.
    BridgeProcess(std::string program, std::uint32_t blocks, std::uint64_t seed, std::size_t personas,
                  const std::string& prefix)
        : child_(arguments(std::move(program), blocks, seed, personas, prefix)) {
        for (std::string line = child_.line(); !line.empty() && line != "ready"; line = child_.line()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            unsigned number = 0;
            if (word == "persona") {
                Persona p;
                std::string mode;
                if (in >> p.name >> mode >> number >> p.onion) {
                    p.port = static_cast<std::uint16_t>(number);
                    personas_.push_back(std::move(p));
                }
            } else if (word == "tip") {
                in >> number >> tip_;
            } else if (word == "proxy" && in >> number) {
                proxy_ = static_cast<std::uint16_t>(number);
            }
        }
    }
    ~BridgeProcess() { child_.interrupt_and_wait(); }

    const std::vector<Persona>& personas() const { return personas_; }
    // The tip's hash as hexadecimal text.
    const std::string& tip() const { return tip_; }
    std::uint16_t proxy() const { return proxy_; }

private:
    static std::vector<std::string> arguments(std::string program, std::uint32_t blocks, std::uint64_t seed,
                                              std::size_t personas, const std::string& prefix) {
        std::vector<std::string> args = {std::move(program), "--blocks", std::to_string(blocks), "--seed",
                                         std::to_string(seed)};
        for (std::size_t i = 0; i < personas; ++i) {
            args.push_back("--persona");
            args.push_back(prefix + std::to_string(i) + ":v1");
        }
        return args;
    }

    testing::Child child_;
    std::vector<Persona> personas_;
    std::string tip_;
    std::uint16_t proxy_ = 0;
};

}  // namespace tarvenix::bench
