/*
 * Handles the wallet calls: loading a descriptor, listing the descriptors and rescanning the
 * chain. Loading and rescanning both collect the wallet's cached scripts and start a scan through
 * RpcImpl::spawn_rescan. They answer true at once, which means that the scan was started, not that
 * it finished or found anything.
 */
#include "json_rpc/wallet.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "json_rpc/rescan.hpp"

namespace tarvenix::json_rpc {
namespace {

using nlohmann::json;
using Kind = JsonRpcError::Kind;

// The positions must match the values of RescanConfidence, because read_confidence casts the
// index: "low" is index 2 and becomes the enum value 2.
constexpr std::array<std::string_view, 4> kConfidences{"high", "medium", "low", "exact"};

// Copies the bytes, since the scan goes on after the call that started it has returned.
std::vector<Bytes> watched_scripts(const RpcImpl& impl) {
    std::vector<Bytes> scripts;
    for (const auto& script : impl.wallet().get_cached_addresses())
        scripts.emplace_back(script.bytes().begin(), script.bytes().end());
    return scripts;
}

Result<RescanConfidence, std::string> read_confidence(const json& v) {
    TVX_TRY(index, read_unit_variant(v, kConfidences));
    return static_cast<RescanConfidence>(index);
}

}  // namespace

rt::Task<MethodResult> load_descriptor(RpcImpl& impl, const json& params) {
    auto descriptor = get_at(params, {0, "descriptor"}, read_text);
    if (!descriptor) co_return fail(std::move(descriptor.error()));
    if (auto pushed = impl.wallet().push_descriptor(*descriptor); !pushed)
        co_return fail(JsonRpcError::wallet(pushed.error()));
    // Has to follow push_descriptor, so that scripts the wallet has cached for the new descriptor
    // are part of the scan.
    auto scripts = watched_scripts(impl);
    // The descriptor stays: its scripts are watched from the next block on.
    if (impl.filters() == nullptr) co_return fail(JsonRpcError(Kind::NoBlockFilters));
    // Neither bound is given, so the range is left to the scan itself.
    impl.spawn_rescan(co_await boost::asio::this_coro::executor, std::move(scripts), std::nullopt, std::nullopt);
    co_return json(true);
}

rt::Task<MethodResult> list_descriptors(RpcImpl& impl, const json&) {
    auto descriptors = impl.wallet().get_descriptors();
    if (!descriptors) co_return fail(JsonRpcError::wallet(descriptors.error()));
    co_return json(*descriptors);
}

rt::Task<MethodResult> rescan_blockchain(RpcImpl& impl, const json& params) {
    auto start_param = get_optional(params, {0, "start_height"}, read_u32);
    if (!start_param) co_return fail(std::move(start_param.error()));
    auto stop_param = get_optional(params, {1, "stop_height"}, read_u32);
    if (!stop_param) co_return fail(std::move(stop_param.error()));
    auto use_timestamp = get_optional(params, {2, "use_timestamp"}, read_bool);
    if (!use_timestamp) co_return fail(std::move(use_timestamp.error()));
    auto confidence = get_optional(params, {3, "confidence"}, read_confidence);
    if (!confidence) co_return fail(std::move(confidence.error()));

    // From here on 0 stands for an absent value; an explicit 0 is treated the same way.
    std::uint32_t start = start_param->value_or(0);
    std::uint32_t stop = stop_param->value_or(0);
    // In this mode both numbers are timestamps and are replaced by heights. The caller's
    // confidence applies to the start alone, while the end is always looked up as Exact.
    if (use_timestamp->value_or(false)) {
        auto from = get_block_height_by_timestamp(impl, start, confidence->value_or(RescanConfidence::Medium));
        if (!from) co_return fail(std::move(from.error()));
        auto to = get_block_height_by_timestamp(impl, stop, RescanConfidence::Exact);
        if (!to) co_return fail(std::move(to.error()));
        start = *from;
        stop = *to;
    } else if (stop > impl.chain().get_height()) {
        co_return fail(JsonRpcError(Kind::InvalidRescanValues));
    }
    // Without a stop there is no order to check, so start 100 with stop 0 passes. With both given
    // the range must not be empty: 100 to 100 is refused.
    if (stop != 0 && start >= stop) co_return fail(JsonRpcError(Kind::InvalidRescanValues));
    if (impl.chain().is_in_ibd()) co_return fail(JsonRpcError(Kind::InInitialBlockDownload));
    auto scripts = watched_scripts(impl);
    // With no scripts there is nothing to match, so the caller gets an error instead of a scan
    // without purpose.
    if (scripts.empty()) co_return fail(JsonRpcError(Kind::NoAddressesToRescan));
    if (impl.filters() == nullptr) co_return fail(JsonRpcError(Kind::NoBlockFilters));

    // Turns the 0 convention back into absent bounds: start 0 and stop 500 become no start and a
    // stop of 500.
    auto height_or_absent = [](std::uint32_t h) { return h == 0 ? std::nullopt : std::optional<std::uint32_t>(h); };
    impl.spawn_rescan(co_await boost::asio::this_coro::executor, std::move(scripts), height_or_absent(start),
                      height_or_absent(stop));
    co_return json(true);
}

}  // namespace tarvenix::json_rpc
