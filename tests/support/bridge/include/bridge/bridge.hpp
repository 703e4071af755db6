// A whole simulated bridge for end-to-end tests: personas, each on a chain of its own
// choosing, behind one onion-mapping SOCKS5 proxy that knows every persona's name.
#pragma once

#include <memory>
#include <vector>

#include "bridge/persona.hpp"
#include "bridge/socks_proxy.hpp"

namespace tarvenix::bridge {

class Bridge {
public:
    // Starts a persona serving `chain` and maps its onion name on the proxy (names, and so
    // onion names, must differ between the personas of one bridge).
    Persona& add(std::shared_ptr<const Chain> chain, PersonaOptions options);

    std::size_t size() const { return personas_.size(); }
    Persona& persona(std::size_t i) { return *personas_.at(i); }
    SocksProxy& proxy() { return proxy_; }

    // Stops every persona, then the proxy (the destructor does the same).
    void stop();
    ~Bridge() { stop(); }

private:
    SocksProxy proxy_;
    std::vector<std::unique_ptr<Persona>> personas_;
};

}  // namespace tarvenix::bridge
