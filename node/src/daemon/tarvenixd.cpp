/*
 * Starts the daemon in two phases. prepare() checks and locks the data directory, opens the
 * stores, builds the node and binds the listeners, gathering the results in a Started value.
 * start() then issues the credentials and hands that value to spawn(), which moves its pieces into
 * tasks on the runtime. An error before spawn() drops Started and with it what was opened. The
 * tasks share the chain, wallet, filters and kill signal, and wait_node_shutdown() waits on a
 * one-shot channel whose other end goes to the node task.
 */
#include "daemon/tarvenixd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "bitcoin/address.hpp"
#include "bitcoin/bip32.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain/pruned_utreexo/merkle.hpp"
#include "common/network_ext.hpp"
#include "compact_filters/network_filters.hpp"
#include "daemon/credentials.hpp"
#include "daemon/node_config.hpp"
#include "daemon/tls.hpp"
#include "electrum/electrum_protocol.hpp"
#include "json_rpc/server.hpp"
#include "mempool/mempool.hpp"
#include "watch_only/descriptor/slip132.hpp"
#include "watch_only/kv_database.hpp"
#include "watch_only/rescan.hpp"
#include "wire/p2p_wire/node/run.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace tarvenix::daemon {
namespace {

using Kind = DaemonError::Kind;
using tcp = boost::asio::ip::tcp;
using MainNode = wire::node::NodeCommon<chain::ChainState>;

DaemonError io_text(std::string text) { return DaemonError(Kind::Io, {std::move(text)}); }

// The directory must exist and take a new file; nothing is created in it for good.
Result<void, DaemonError> check_datadir(const std::filesystem::path& datadir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(datadir, ec)) return fail(DaemonError::path(Kind::InvalidDataDir, datadir));
    const std::filesystem::path probe = datadir / ".perm_probe";
    // Without O_EXCL, a probe file left behind by a killed process does not make the check fail.
    // O_NOFOLLOW refuses a link placed under that name.
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(DaemonError::path(Kind::InvalidDataDir, datadir));
    fd = UniqueFd();
    ::unlink(probe.c_str());
    return {};
}

// Held while a daemon owns the directory's stores: a second daemon on the same directory, in
// this process or another, would open them twice.
Result<UniqueFd, DaemonError> lock_datadir(const std::filesystem::path& datadir) {
    // The lock sits on the directory itself, so no lock file is needed. It belongs to this open
    // descriptor: closing it, or the end of the process, releases the lock. Another open of the
    // same directory conflicts even within one process.
    UniqueFd fd(::open(datadir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(DaemonError::path(Kind::InvalidDataDir, datadir));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes a held lock fail at once with this code instead of waiting, which lets the
        // message name the real cause.
        if (errno == EWOULDBLOCK)
            return fail(io_text("the data directory " + display_path(datadir) + " is in use by another running node"));
        return fail(DaemonError::io(Kind::Io, std::error_code(errno, std::generic_category())));
    }
    return fd;
}

// Loads the chain from its store, or creates it when the store has never been initialised. Any
// other load failure is returned, so an existing store that cannot be loaded is not replaced by a
// new chain.
Result<std::shared_ptr<chain::ChainState>, DaemonError> open_chain(const Config& config) {
    const chain::FlatChainStoreConfig store_config(config.datadir / "chaindata");
    const chain::ChainState::Options options{config.network, config.assume_valid, {}};
    auto store = chain::FlatChainStore::open(store_config);
    if (!store)
        return fail(DaemonError::blockchain(Kind::CouldNotLoadFlatChainStore, chain::BlockchainError(store.error())));
    auto loaded = chain::ChainState::load(std::move(*store), options);
    if (loaded) return std::move(*loaded);
    if (loaded.error().kind() != chain::BlockchainError::Kind::ChainNotInitialized)
        return fail(DaemonError::blockchain(Kind::CouldNotLoadFlatChainStore, loaded.error()));
    // A new store: it gets the genesis block.
    auto fresh = chain::FlatChainStore::open(store_config);
    // The first store was moved into load(), so creating the chain needs a second one opened from
    // the same configuration.
    if (!fresh)
        return fail(DaemonError::blockchain(Kind::CouldNotLoadFlatChainStore, chain::BlockchainError(fresh.error())));
    auto created = chain::ChainState::create(std::move(*fresh), options);
    if (!created) return fail(DaemonError(Kind::CouldNotLoadFlatChainStore, {created.error()}));
    return std::move(*created);
}

Result<std::shared_ptr<compact_filters::NetworkFilters>, DaemonError> open_filters(const Config& config) {
    // A null pointer stands for "no filters" and is passed on as it is to the node, the Electrum
    // server and the RPC services.
    if (!config.cfilters) return std::shared_ptr<compact_filters::NetworkFilters>();
    auto store = compact_filters::FlatFiltersStore::open(config.datadir / "cfilters");
    if (!store) return fail(DaemonError(Kind::CouldNotLoadCompactFiltersStore, {compact_filters::to_string(store.error())}));
    return std::make_shared<compact_filters::NetworkFilters>(std::move(*store));
}

Result<SocketAddr, DaemonError> resolve_or(const std::optional<std::string>& address, std::uint16_t port,
                                           const SocketAddr& otherwise) {
    // The port applies to a configured address that has none of its own; the fallback already
    // carries its port.
    if (!address) return otherwise;
    return resolve_hostname(*address, port);
}

Result<tcp::acceptor, DaemonError> bind_electrum(rt::Runtime& runtime, const SocketAddr& address) {
    auto listener = json_rpc::listen_on(runtime.executor(), address);
    if (!listener) return fail(DaemonError::io(Kind::FailedToBindElectrumServer, listener.error()));
    return std::move(*listener);
}

// Asks the socket instead of repeating the configured address, because binding to port 0 lets the
// system choose the port. A failed query gives an empty value and does not stop start-up.
std::optional<SocketAddr> local_address(const tcp::acceptor& listener) {
    boost::system::error_code ec;
    const SocketAddr at = listener.local_endpoint(ec);
    if (ec) return std::nullopt;
    return at;
}

// The node task: the run sequence, then the running phase until the kill signal, which
// shuts the node down.
rt::Task<void> run_node(MainNode node, wire::node::Completion completion, wire::node::SharedKillSignal kill) {
    try {
        auto handed = co_await wire::node::run(std::move(node), std::move(completion));
        // An empty result means that the run sequence ended without a node to hand on, so there is
        // no running phase.
        if (handed) {
            const wire::node::PhaseEnd end = co_await wire::node::run_running(std::move(*handed));
            if (end == wire::node::PhaseEnd::Failed) std::cerr << "tarvenixd: the running phase failed\n";
        }
    } catch (const std::exception& e) {
        // The kill signal is shared with the RPC services, so setting it here makes the node's
        // failure visible outside this task.
        kill->set();
        std::cerr << "tarvenixd: the node task failed: " << e.what() << '\n';
    }
}

// The task owns the server, which therefore lives in the coroutine frame for as long as serve() is
// suspended.
rt::Task<void> serve_json_rpc(std::unique_ptr<json_rpc::RpcServer> server) {
    const boost::system::error_code ended = co_await server->serve();
    std::cerr << "tarvenixd: the JSON-RPC listener stopped: " << ended.message() << '\n';
}

// Serves both kinds of listener: spawn() passes a null context for the plain one and the loaded
// context for the TLS one.
rt::Task<void> accept_electrum(tcp::acceptor listener, electrum::ServerLink link,
                               std::shared_ptr<boost::asio::ssl::context> tls) {
    const std::error_code ended = co_await electrum::client_accept_loop(std::move(listener), std::move(link), std::move(tls));
    std::cerr << "tarvenixd: an Electrum listener stopped: " << ended.message() << '\n';
}

}  // namespace

// Everything start-up built before any task exists; dropping it closes every listener and
// store it holds.
struct Tarvenixd::Started {
    UniqueFd datadir_lock;  // released last, after every store
    std::shared_ptr<watch_only::AddressCache> wallet;
    std::shared_ptr<chain::ChainState> chain;
    std::shared_ptr<compact_filters::NetworkFilters> filters;
    // Optional because the node can be built only after the stores are open; spawn() moves it into
    // its task.
    std::optional<MainNode> node;
    std::optional<CredentialPlan> credentials;
    // Empty until start() fills it from the credential plan.
    json_rpc::Auth auth;
    std::optional<rt::Strand> rpc_strand;
    std::optional<tcp::acceptor> rpc_listener;
    json_rpc::RpcConfig rpc_config;
    std::optional<electrum::ElectrumServer> electrum;
    std::optional<tcp::acceptor> electrum_listener;
    std::optional<tcp::acceptor> tls_listener;
    // Stays null unless Electrum and its TLS listener are both enabled.
    std::shared_ptr<boost::asio::ssl::context> tls;
    Listening listening;
};

Tarvenixd::Tarvenixd(Config config) : config_(std::move(config)) {}

Tarvenixd::~Tarvenixd() = default;

// Opens the wallet cache and registers what the user wants watched: descriptors first, then
// extended public keys turned into descriptors, then single addresses. The first bad item fails
// the whole start, and items before it have already been pushed to the cache by then.
Result<std::shared_ptr<watch_only::AddressCache>, DaemonError> Tarvenixd::setup_wallet() {
    const ConfigFile& file = config_file_.get(config_);
    auto store = watch_only::KvDatabase::open(config_.datadir);
    if (!store) return fail(DaemonError(Kind::CouldNotObtainWalletCache, {store.error().into_watch_only().to_string()}));
    auto opened = watch_only::AddressCache::open(std::move(*store), std::make_unique<chain::ConsensusMerkle>());
    if (!opened) return fail(DaemonError(Kind::CouldNotObtainWalletCache, {opened.error().to_string()}));
    std::shared_ptr<watch_only::AddressCache> wallet = std::move(*opened);

    auto watch = [&wallet](const std::string& descriptor) -> Result<void, DaemonError> {
        auto pushed = wallet->push_descriptor(descriptor);
        // A descriptor that the wallet already holds counts as success, so naming one twice,
        // directly or through an extended key, does not stop the daemon.
        if (!pushed && pushed.error().kind() != domain::WatchOnlyError::Kind::DuplicateDescriptor)
            return fail(DaemonError(Kind::CouldNotObtainWalletCache, {pushed.error().to_string()}));
        return {};
    };
    auto key_error = [](std::string text) {
        return DaemonError(Kind::CouldNotObtainWalletCache,
                           {domain::WatchOnlyError(domain::WatchOnlyError::Kind::InvalidDescriptor, std::move(text)).to_string()});
    };

    for (const std::string& descriptor : descriptors_to_watch(config_, file)) TVX_TRY_VOID(watch(descriptor));

    // Extended key versions distinguish just two groups here: every network other than Bitcoin
    // uses the testnet versions.
    const bitcoin::KeyNetwork key_network =
        config_.network == bitcoin::Network::Bitcoin ? bitcoin::KeyNetwork::Mainnet : bitcoin::KeyNetwork::Testnet;
    for (const std::string& xpub : xpubs_to_watch(config_, file, environment_text("WALLET_XPUB"))) {
        auto prefix = watch_only::descriptor::extract_slip132_prefix(xpub);
        if (!prefix) return fail(key_error(prefix.error().to_string()));
        const bitcoin::ExtendedKeyVersion* version = bitcoin::find_extended_key_version(*prefix);
        // Two cases share this message: a prefix with no known version and a known one from the
        // other group. The null test must come first, as the second reads through the pointer.
        if (version == nullptr || version->network != key_network)
            return fail(key_error("the extended public key belongs to another network"));
        // One key gives two descriptors, for change 0 and change 1, so two keys lead to four calls
        // of watch().
        for (const std::int32_t change : {0, 1}) {
            auto descriptor = watch_only::descriptor::generate_descriptor_from_xpub(xpub, change);
            if (!descriptor) return fail(key_error(descriptor.error().to_string()));
            TVX_TRY_VOID(watch(*descriptor));
        }
    }

    // Single addresses are read from the configuration file alone; a missing list counts as empty.
    for (const std::string& address : file.wallet.addresses.value_or(std::vector<std::string>{})) {
        auto script = bitcoin::decode_address_any_network(address);
        if (!script) return fail(DaemonError(Kind::InvalidAddress, {bitcoin::to_string(script.error())}));
        if (auto cached = wallet->cache_address(*script); !cached)
            return fail(DaemonError(Kind::CouldNotObtainWalletCache, {cached.error().to_string()}));
    }
    return wallet;
}

// Builds everything the tasks will need without starting one. The order matters: later steps use
// the lock, stores and node made by earlier ones, and an early return destroys the partly filled
// Started.
Result<Tarvenixd::Started, DaemonError> Tarvenixd::prepare(rt::Runtime& runtime) {
    Started s;
    TVX_TRY_VOID(check_datadir(config_.datadir));
    // Taken before the first store is opened, so a second daemon is turned away without touching
    // the stores.
    TVX_TRY(lock, lock_datadir(config_.datadir));
    s.datadir_lock = std::move(lock);

    TVX_TRY(wallet, setup_wallet());
    s.wallet = std::move(wallet);
    TVX_TRY(chain, open_chain(config_));
    s.chain = std::move(chain);
    TVX_TRY(filters, open_filters(config_));
    s.filters = std::move(filters);

    TVX_TRY(engine_config, node_config(config_));
    // Copied now because engine_config is moved into the node below, and the RPC configuration
    // needs the proxy as well.
    const std::optional<wire::BitcoinSocketAddr> proxy = engine_config.proxy;
    wire::node::NodeEnv env;
    env.runtime = &runtime;
    env.clock = &clock_;
    wire::AddressMan book(wire::Rng(rt::Random::from_entropy().next_u64()));
    // The node gets shared pointers to the same chain and filters that the RPC and Electrum
    // servers use, along with the common kill signal.
    auto node = MainNode::create(std::move(engine_config), s.chain,
                                 domain::SharedMempool(std::make_unique<mempool::Mempool>(clock_)), s.filters,
                                 kill_signal_, std::move(book), std::move(env));
    if (!node) return fail(DaemonError(Kind::CouldNotCreateChainProvider, {node.error().to_string()}));
    s.node.emplace(std::move(*node));

    if (!config_.disable_json_rpc) {
        // Invalid credential settings are rejected before a port is bound. The plan writes nothing
        // yet; start() issues it at the very end.
        TVX_TRY(plan, CredentialPlan::make(config_, config_file_.get(config_)));
        s.credentials.emplace(std::move(plan));
        TVX_TRY(address, resolve_or(config_.json_rpc_address, common::default_rpc_port(config_.network),
                                    json_rpc::default_rpc_endpoint(config_.network)));
        // The listener is created on this strand and spawn() runs the server on it too, so both
        // must use the same one.
        s.rpc_strand.emplace(runtime.make_strand());
        auto listener = json_rpc::listen_on(*s.rpc_strand, address);
        if (!listener) return fail(DaemonError::io(Kind::Io, listener.error()));
        s.rpc_listener.emplace(std::move(*listener));
        s.listening.json_rpc = local_address(*s.rpc_listener);
        s.rpc_config.network = config_.network;
        s.rpc_config.user_agent = config_.user_agent;
        s.rpc_config.proxy = proxy;
        // The two settings are opposites: allowing the v1 fallback turns off the preference for
        // v2.
        s.rpc_config.prefer_v2_transport = !config_.allow_v1_fallback;
        // An empty string stands for "no log file".
        s.rpc_config.log_path = config_.log_file ? config_.log_file->string() : std::string();
        // Must stay the same directory that open_chain() uses.
        s.rpc_config.chain_store_dir = config_.datadir / "chaindata";
    }

    if (!config_.disable_electrum) {
        // Comes after the node is built, because the server takes a handle to it.
        s.electrum.emplace(s.wallet, s.chain, s.filters, s.node->handle(), clock_);
        // Without a configured address the server listens on loopback alone, so it is not
        // reachable from other machines by default.
        const SocketAddr loopback(boost::asio::ip::address_v4::loopback(), electrum_port(config_.network));
        TVX_TRY(address, resolve_or(config_.electrum_address, electrum_port(config_.network), loopback));
        TVX_TRY(listener, bind_electrum(runtime, address));
        s.electrum_listener.emplace(std::move(listener));
        s.listening.electrum = local_address(*s.electrum_listener);

        // Nested inside the Electrum block, so the TLS setting has no effect when Electrum is
        // disabled.
        if (config_.enable_electrum_tls) {
            const SocketAddr tls_loopback(boost::asio::ip::address_v4::loopback(), electrum_tls_port(config_.network));
            TVX_TRY(tls_address, resolve_or(config_.electrum_address_tls, electrum_tls_port(config_.network), tls_loopback));
            // Has to precede load_tls_context(), which on a first start would otherwise find no
            // files to read in the data directory.
            if (config_.generate_cert) TVX_TRY_VOID(ensure_tls_material(config_.datadir));
            TVX_TRY(context, load_tls_context(tls_paths(config_)));
            s.tls = std::make_shared<boost::asio::ssl::context>(std::move(context));
            // Bound after the certificate and key have loaded, so a TLS mistake is reported before
            // the port is taken.
            TVX_TRY(tls_listener, bind_electrum(runtime, tls_address));
            s.tls_listener.emplace(std::move(tls_listener));
            s.listening.electrum_tls = local_address(*s.tls_listener);
        }
    }

    return s;
}

// Moves the prepared pieces into tasks and returns no error, which is why the steps that report
// one belong in prepare() or start(). Handles and links must be taken from the node and the
// Electrum server before those objects are moved away.
void Tarvenixd::spawn(rt::Runtime& runtime, Started s) {
    // The lock passes to the daemon object, since Started ends with this call while the tasks go
    // on using the stores.
    datadir_lock_ = std::move(s.datadir_lock);
    if (s.rpc_listener) {
        auto impl = std::make_shared<json_rpc::RpcImpl>(
            json_rpc::RpcServices{s.chain, s.wallet, s.node->handle(),
                                  std::make_shared<watch_only::NodeBlockSource>(s.node->handle()), kill_signal_,
                                  s.filters},
            std::move(s.rpc_config));
        // The credential list becomes const and shared here; it is not changed after start-up.
        json_rpc::ServerShared shared{std::move(impl), std::make_shared<const json_rpc::Auth>(std::move(s.auth)),
                                      json_rpc::AuthGate::create()};
        auto server = std::make_unique<json_rpc::RpcServer>(*s.rpc_strand, std::move(*s.rpc_listener), std::move(shared));
        runtime.spawn_on(*s.rpc_strand, serve_json_rpc(std::move(server)));
    }
    if (s.electrum) {
        // The listener is used without a check because prepare() sets it whenever it creates the
        // Electrum server.
        runtime.spawn(accept_electrum(std::move(*s.electrum_listener), s.electrum->link(), nullptr));
        if (s.tls_listener) runtime.spawn(accept_electrum(std::move(*s.tls_listener), s.electrum->link(), s.tls));
        // Comes after both accept loops have their links, because this call moves the server away.
        runtime.spawn(electrum::ElectrumServer::main_loop(std::move(*s.electrum), runtime));
    }
    // The completion end travels with the node task and the notify end stays here for
    // wait_node_shutdown().
    auto [completion, notify] = rt::oneshot<std::monostate>();
    stop_notify_.emplace(std::move(notify));
    // Last, because the RPC services above still needed handles from the node.
    runtime.spawn(run_node(std::move(*s.node), std::move(completion), kill_signal_));
}

Result<Listening, DaemonError> Tarvenixd::start(rt::Runtime& runtime) {
    // The atomic exchange lets exactly one caller through, even when two threads call at once. The
    // claim is not given back on failure, so a failed start also needs a new object.
    if (start_claimed_.exchange(true)) return fail(io_text("this node was started already; build a new one"));
    TVX_TRY(started, prepare(runtime));
    // The cookie is the last thing written: a start that fails leaves no credential behind.
    if (started.credentials) {
        auto issued = started.credentials->issue();
        if (!issued) return fail(std::move(issued.error()));
        started.auth = std::move(issued->first);
        // The path is reported only when a cookie was written; with password authentication the
        // field stays empty.
        if (issued->second) started.listening.cookie = issued->second->path;
    }
    // Copied before Started is moved into spawn(), so the caller still gets the bound addresses.
    Listening listening = started.listening;
    spawn(runtime, std::move(started));
    return listening;
}

bool Tarvenixd::wait_node_shutdown(std::chrono::milliseconds limit) {
    // A daemon that never reached spawn() has no node to wait for and reports true at once.
    // Otherwise the wait lasts at most `limit`, and the result is that of the one-shot channel.
    return !stop_notify_ || stop_notify_->wait_for(limit);
}

}  // namespace tarvenix::daemon
