// The node engine's configuration as the daemon's options give it.
#pragma once

#include "base/result.hpp"
#include "daemon/config.hpp"
#include "daemon/error.hpp"
#include "wire/p2p_wire/node_interface.hpp"

namespace tarvenix::daemon {

// Resolves the proxy (default port 9050) and settles the assumed accumulator: the configured
// one, else the network's built-in one when `assume_utreexo` asks for it. A network without a
// built-in accumulator fails with CouldNotCreateChainProvider rather than starting without.
// Options the daemon has no say in keep the engine's defaults.
Result<wire::UtreexoNodeConfig, DaemonError> node_config(const Config& config);

}  // namespace tarvenix::daemon
