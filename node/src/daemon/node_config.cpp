/*
 * Maps the daemon's settings onto the configuration of the wire node. Two of them need a step that
 * can fail, the built-in assume-utreexo lookup and the proxy address; the rest are carried over
 * directly.
 */
#include "daemon/node_config.hpp"

#include "daemon/resolve.hpp"

namespace tarvenix::daemon {

Result<wire::UtreexoNodeConfig, DaemonError> node_config(const Config& config) {
    wire::UtreexoNodeConfig node;
    // An explicit value wins over the built-in one for the network. With neither set, the field
    // keeps its default.
    if (config.assumeutreexo_value) {
        node.assume_utreexo = config.assumeutreexo_value;
    } else if (config.assume_utreexo) {
        auto builtin = chain::get_builtin_assume_utreexo(config.network);
        if (!builtin)
            return fail(DaemonError(DaemonError::Kind::CouldNotCreateChainProvider, {builtin.error().to_string()}));
        node.assume_utreexo = std::move(*builtin);
    }
    if (config.proxy) {
        // The proxy may be given as a host name, so this can block on a name lookup.
        TVX_TRY(proxy, resolve_hostname(*config.proxy, kDefaultProxyPort));
        node.proxy = wire::BitcoinSocketAddr{wire::AddrV2::from_ip(proxy.address()), proxy.port()};
    }
    node.connect = config.connect;
    node.datadir = config.datadir.string();
    node.user_agent = config.user_agent;
    node.filter_start_height = config.filters_start_height;
    node.cfilters = config.cfilters;
    node.backfill = config.backfill;
    node.allow_v1_fallback = config.allow_v1_fallback;
    node.disable_dns_seeds = config.disable_dns_seeds;
    node.network = config.network;
    return node;
}

}  // namespace tarvenix::daemon
