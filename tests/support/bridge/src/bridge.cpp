/*
 * Creates simulated peers, maps each one's onion name to its port in the shared proxy, and stops
 * the peers before the proxy.
 */
#include "bridge/bridge.hpp"

namespace tarvenix::bridge {

Persona& Bridge::add(std::shared_ptr<const Chain> chain, PersonaOptions options) {
    personas_.push_back(std::make_unique<Persona>(std::move(chain), std::move(options)));
    Persona& p = *personas_.back();
    proxy_.map(p.onion_name(), p.port());
    return p;
}

void Bridge::stop() {
    for (auto& p : personas_) p->stop();
    proxy_.stop();
}

}  // namespace tarvenix::bridge
