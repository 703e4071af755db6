/*
 * Answers the peer and network calls by turning JSON parameters into requests to the node and its
 * replies into JSON. Handlers check their parameters before they await the node, so a malformed
 * call never reaches it. A yes-or-no reply can fail in two ways, as a request that got no answer
 * or as a refusal, and confirmed maps both to errors. The network summary mixes the live
 * connection count and the configuration with fixed values.
 */
#include "json_rpc/network.hpp"

#include <array>
#include <cstdio>

#include "common/common.hpp"
#include "json_rpc/blockchain.hpp"

namespace tarvenix::json_rpc {
namespace {

using nlohmann::json;
using Kind = JsonRpcError::Kind;

// WITNESS, P2P_V2 and UTREEXO.
constexpr std::uint64_t kLocalServices = 0x1808;
// "0.10.0" as major * 10000 + minor * 100 + patch.
constexpr int kServerVersion = 1000;
constexpr int kProtocolVersion = 70016;

// Position is meaning here: read_unit_variant returns an index into this list, and add_node
// switches on it and uses it to name the command in its error. Reordering the names needs the same
// change in the switch.
constexpr std::array<std::string_view, 3> kAddNodeCommands{"add", "remove", "onetry"};

// Without a default case the compiler can warn about an enumerator that has no text; the empty
// string is left for a value outside the enum.
std::string_view parser_text(wire::BitcoinSocketAddrError e) {
    switch (e) {
        case wire::BitcoinSocketAddrError::InvalidPort: return "The provided port is invalid";
        case wire::BitcoinSocketAddrError::InvalidAddress: return "The provided address is invalid";
        case wire::BitcoinSocketAddrError::TrailingColon:
            return "The provided address contains a trailing colon where it's not allowed";
        case wire::BitcoinSocketAddrError::InvalidDNSName: return "An invalid DNS name was provided";
        case wire::BitcoinSocketAddrError::NoAssociatedAddress:
            return "No associated address could be found when fetching this name";
        case wire::BitcoinSocketAddrError::MissingPort: return "No port were provided when one was needed";
    }
    return "";
}

// Replaces the parser's error code with an InvalidNetworkAddress error that carries readable text,
// which add_node and disconnect_node both return as it is.
Result<wire::BitcoinSocketAddr, JsonRpcError> parse_node_address(const RpcImpl& impl, std::string_view text) {
    auto address = wire::parse_address(text, impl.config().network);
    if (!address) return fail(JsonRpcError(Kind::InvalidNetworkAddress, std::string(parser_text(address.error()))));
    return std::move(*address);
}

std::string hex16(std::uint64_t v) {
    // Sixteen digits and the terminating NUL need 17 bytes; 0x1808 comes out as 0000000000001808.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

std::string_view status_name(wire::PeerStatus s) {
    switch (s) {
        case wire::PeerStatus::Awaiting: return "Awaiting";
        case wire::PeerStatus::Ready: return "Ready";
        case wire::PeerStatus::Banned: return "Banned";
    }
    return "";
}

json peer_record(const wire::PeerInfo& p) {
    json r;
    r["id"] = p.id;
    r["addr"] = p.address.to_string();
    r["services"] = p.services;
    r["servicesnames"] = p.services_names;
    r["relaytxes"] = p.relay_transactions;
    r["inbound"] = p.inbound;
    r["bip152_hb_to"] = p.bip152_hb_to;
    r["bip152_hb_from"] = p.bip152_hb_from;
    r["version"] = p.version;
    r["subver"] = p.user_agent;
    r["initial_height"] = p.initial_height;
    r["timeoffset"] = p.time_offset;
    r["connection_type"] = p.kind.text();
    r["state"] = status_name(p.state);
    r["permissions"] = p.permissions;
    // Any value other than V1 is reported as v2.
    r["transport_protocol_type"] = p.transport_protocol == wire::TransportProtocol::V1 ? "v1" : "v2";
    return r;
}

json counts_record(std::size_t fresh, std::size_t tried) {
    return json{{"new", fresh}, {"tried", tried}, {"total", fresh + tried}};
}

// Shared by get_connection_count and get_network_info, so both fail with the same fixed text; the
// node's own error is dropped.
rt::Task<Result<std::size_t, JsonRpcError>> connection_count(const RpcImpl& impl) {
    auto count = co_await impl.node().get_connection_count();
    if (!count) co_return fail(JsonRpcError(Kind::Node, "Failed to get connection count"));
    co_return *count;
}

// A true reply answers null; false fails with the given text.
MethodResult confirmed(const Result<bool, wire::RecvError>& reply, JsonRpcError refused) {
    // The reply holds a bool only when the request itself succeeded, so the outer error has to be
    // handled before the value is read.
    if (!reply) return fail(JsonRpcError::node(reply.error()));
    if (!*reply) return fail(std::move(refused));
    return json(nullptr);
}

}  // namespace

rt::Task<MethodResult> add_node(RpcImpl& impl, const json& params) {
    auto node = get_at(params, {0, "node"}, read_text);
    if (!node) co_return fail(std::move(node.error()));
    auto command = get_at(params, {1, "command"},
                          [](const json& v) { return read_unit_variant(v, kAddNodeCommands); });
    if (!command) co_return fail(std::move(command.error()));
    auto v2 = get_optional(params, {2, "v2transport"}, read_bool);
    if (!v2) co_return fail(std::move(v2.error()));
    auto address = parse_node_address(impl, *node);
    if (!address) co_return fail(std::move(address.error()));
    // An explicit v2transport, true or false, wins over the configured preference.
    const bool v2_only = v2->value_or(impl.config().prefer_v2_transport);

    // Requests are built before the wait: GCC mishandles aggregate temporaries in co_await.
    Result<bool, wire::RecvError> reply = false;
    // The index comes from read_unit_variant and is 0, 1 or 2, so default can only mean onetry.
    switch (*command) {
        case 0: reply = co_await impl.node().add_peer(*address, v2_only); break;
        case 1: reply = co_await impl.node().remove_peer(*address); break;
        default: {
            wire::UserRequest request = wire::user_request::Onetry{*address, v2_only};
            auto response = co_await impl.node().send_request(std::move(request));
            if (!response) co_return fail(JsonRpcError::node(response.error()));
            // std::get throws if the response holds another alternative, so the node must answer
            // an Onetry request with an Onetry response.
            reply = std::get<wire::node_response::Onetry>(*response).ok;
        }
    }
    // The index also picks the verb: a refused removal reads Failed to remove peer, followed by
    // the node text as the caller sent it.
    co_return confirmed(reply, JsonRpcError(Kind::Node, "Failed to " + std::string(kAddNodeCommands[*command]) +
                                                            " peer " + *node));
}

// Takes a peer by address or by id, but not both. A caller who wants the id form passes an empty
// address, and the id is then looked up in the peer list, because the Disconnect request carries
// an address and not an id.
rt::Task<MethodResult> disconnect_node(RpcImpl& impl, const json& params) {
    auto node_address = get_at(params, {0, "node_address"}, read_text);
    if (!node_address) co_return fail(std::move(node_address.error()));
    auto node_id = get_optional(params, {1, "node_id"}, read_u32);
    if (!node_id) co_return fail(std::move(node_id.error()));

    std::optional<wire::BitcoinSocketAddr> address;
    if (!node_address->empty()) {
        // *node_id is the optional inside the Result, so this tests whether an id was given, not
        // its value; id 0 counts as given.
        if (*node_id) co_return fail(JsonRpcError(Kind::InvalidDisconnectNodeCommand));
        auto parsed = parse_node_address(impl, *node_address);
        if (!parsed) co_return fail(std::move(parsed.error()));
        address = std::move(*parsed);
    } else {
        if (!*node_id) co_return fail(JsonRpcError(Kind::InvalidDisconnectNodeCommand));
        auto peers = co_await impl.node().get_peer_info();
        if (!peers) co_return fail(JsonRpcError::node(peers.error()));
        for (const auto& peer : *peers)
            if (peer.id == **node_id) {
                address = peer.address;
                break;
            }
        // Still unset when no listed peer has the id, which includes an empty peer list.
        if (!address) co_return fail(JsonRpcError(Kind::PeerNotFound));
    }
    wire::UserRequest request = wire::user_request::Disconnect{*address};
    auto response = co_await impl.node().send_request(std::move(request));
    if (!response) co_return fail(JsonRpcError::node(response.error()));
    co_return confirmed(std::get<wire::node_response::Disconnect>(*response).ok, JsonRpcError(Kind::PeerNotFound));
}

rt::Task<MethodResult> get_addrman_info(RpcImpl& impl, const json&) {
    wire::UserRequest request = wire::user_request::AddrManInfo{};
    auto response = co_await impl.node().send_request(std::move(request));
    if (!response) co_return fail(JsonRpcError::node(response.error()));
    const auto& counts = std::get<wire::node_response::AddrManInfo>(*response).counts;
    constexpr std::array<const char*, 5> kNames{"ipv4", "ipv6", "onion", "i2p", "cjdns"};
    json r;
    std::size_t all_new = 0;
    std::size_t all_tried = 0;
    // counts is read by position, so its entries must stand in the same order as kNames.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        r[kNames[i]] = counts_record(counts[i].new_or_failed, counts[i].tried);
        all_new += counts[i].new_or_failed;
        all_tried += counts[i].tried;
    }
    r["all_networks"] = counts_record(all_new, all_tried);
    co_return r;
}

rt::Task<MethodResult> get_connection_count(RpcImpl& impl, const json&) {
    auto count = co_await connection_count(impl);
    if (!count) co_return fail(std::move(count.error()));
    co_return json(*count);
}

rt::Task<MethodResult> get_network_info(RpcImpl& impl, const json&) {
    auto count = co_await connection_count(impl);
    if (!count) co_return fail(std::move(count.error()));
    const auto& proxy = impl.config().proxy;
    json networks = json::array();
    for (const char* name : {"ipv4", "ipv6", "onion", "i2p", "cjdns"}) {
        // Comparing as string_view compares the characters; two plain const char* would compare
        // addresses.
        const bool reachable = name != std::string_view("i2p") && name != std::string_view("cjdns");
        // limited is the exact opposite of reachable, and the one configured proxy is repeated for
        // each network, as an empty string when there is none.
        networks.push_back(json{{"name", name},
                                {"limited", !reachable},
                                {"reachable", reachable},
                                {"proxy", proxy ? proxy->to_string() : std::string()},
                                {"proxy_randomize_credentials", proxy.has_value()}});
    }
    json r;
    r["version"] = kServerVersion;
    r["subversion"] = impl.config().user_agent;
    r["protocolversion"] = kProtocolVersion;
    r["localservices"] = hex16(kLocalServices);
    r["localservicesnames"] = common::service_flags_strings(kLocalServices);
    r["localrelay"] = false;
    r["timeoffset"] = 0;
    // All connections are counted as outbound: with 8 peers this gives connections 8,
    // connections_in 0 and connections_out 8.
    r["connections"] = *count;
    r["connections_in"] = 0;
    r["connections_out"] = *count;
    r["networkactive"] = true;
    r["networks"] = std::move(networks);
    r["relayfee"] = 0.0;
    r["incrementalfee"] = 0.0;
    r["localaddresses"] = json::array();
    r["warnings"] = chain_warnings(impl);
    co_return r;
}

rt::Task<MethodResult> get_peer_info(RpcImpl& impl, const json&) {
    auto peers = co_await impl.node().get_peer_info();
    if (!peers) co_return fail(JsonRpcError(Kind::Node, "Failed to get peer information"));
    // Starting from an array makes an empty peer list answer [] and not null.
    json list = json::array();
    for (const auto& peer : *peers) list.push_back(peer_record(peer));
    co_return list;
}

rt::Task<MethodResult> ping(RpcImpl& impl, const json&) {
    co_return confirmed(co_await impl.node().ping(), JsonRpcError(Kind::Node, "Failed to send ping to peer(s)."));
}

}  // namespace tarvenix::json_rpc
