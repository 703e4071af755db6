// The error of every JSON-RPC method: its code, message, HTTP status and data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chain/pruned_utreexo/error.hpp"
#include "domain/mempool.hpp"
#include "domain/watch_only_error.hpp"

namespace tarvenix::json_rpc {

class JsonRpcError {
public:
    enum class Kind : std::uint8_t {
        NoAddressesToRescan, InvalidRescanValues, MissingParameter, InvalidParameterType,
        InvalidParameterStructure, InvalidJsonRpcVersion, InvalidVerbosityLevel, TxNotFound, EmptyTxidList,
        DuplicateTxid, InvalidScript, InvalidDescriptor, BlockNotFound, Chain, InvalidRequest, MethodNotFound,
        Decode, Node, NoBlockFilters, InvalidHex, InInitialBlockDownload, InvalidMemInfoMode, Wallet, Filters,
        ChainWorkOverflow, ClockOutOfRange, InvalidDisconnectNodeCommand, PeerNotFound, InvalidTimestamp, Mempool,
        NumericConversionOverflow, InvalidNetworkAddress, InvalidCoinbase,
    };
    static constexpr std::size_t kKindCount = 33;

    // A kind without data.
    JsonRpcError(Kind kind) : kind_(kind) {}
    // A kind with its data: a text for most, the whole params value for InvalidParameterStructure.
    JsonRpcError(Kind kind, nlohmann::json data) : kind_(kind), data_(std::move(data)) {}

    // A chain-state read that failed.
    static JsonRpcError chain(const chain::BlockchainError&) { return Kind::Chain; }
    static JsonRpcError wallet(const domain::WatchOnlyError& e) { return {Kind::Wallet, e.to_string()}; }
    static JsonRpcError mempool(const domain::MempoolError& e) { return {Kind::Mempool, e.to_string()}; }
    // A node call that could not be made, with the call's text.
    template <class E>
    static JsonRpcError node(const E& e) { return {Kind::Node, std::string(e.to_string())}; }
    // An integer conversion that did not fit.
    static JsonRpcError numeric_overflow() {
        return {Kind::NumericConversionOverflow, "out of range integral type conversion attempted"};
    }

    Kind kind() const { return kind_; }
    std::int16_t code() const;
    std::string_view message() const;
    int http_code() const;
    const nlohmann::json& data() const { return data_; }

    // {"code":…,"message":…,"data":…} in that order, compact.
    std::string rpc_error() const;

private:
    Kind kind_;
    nlohmann::json data_;  // null when the kind carries none
};

}  // namespace tarvenix::json_rpc
