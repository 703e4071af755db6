/*
 * Replays the blocks whose compact filters match a set of scripts. The search over the stored
 * filters runs first and yields block hashes; each block is then fetched, given its height from
 * the chain and handed to the sink or the wallet before the next one is asked for. Fetching
 * retries with growing waits, and an early end returns the counts reached so far together with the
 * reason.
 */
#include "watch_only/rescan.hpp"

#include <algorithm>

namespace tarvenix::watch_only {
namespace {

using End = RescanOutcome::End;

RescanOutcome ended(End end, RescanOutcome so_far, std::string detail = {}) {
    so_far.end = end;
    so_far.detail = std::move(detail);
    return so_far;
}

bool stopped(const RescanContext& ctx) { return ctx.kill && ctx.kill->is_set(); }

// One try; a failed call counts like a block the peer did not have.
rt::Task<std::optional<bitcoin::Block>> try_fetch(BlockSource& blocks, const bitcoin::uint256& hash) {
    auto got = co_await blocks.get_block(hash);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

// The block once it comes; otherwise why the rescan cannot wait for it any longer.
rt::Task<Result<bitcoin::Block, End>> fetch_until_delivered(const RescanContext& ctx, const bitcoin::uint256& hash) {
    const RescanTimings& t = ctx.timings;
    auto wait = std::chrono::duration_cast<rt::Duration>(t.first_retry);
    // With tries = 3 and first_retry = 1 s, the first two failures wait 1 s and 2 s. The third
    // ends with BlockMissing, or, when missing_retry is set, goes on at that fixed interval until
    // the block comes or the node stops.
    for (std::uint32_t attempt = 1;; ++attempt) {
        // Checked before each try, so a stop that arrives during a sleep takes effect when the
        // sleep is over.
        if (stopped(ctx)) co_return fail(End::NodeStopped);
        if (auto block = co_await try_fetch(*ctx.blocks, hash)) co_return std::move(*block);
        if (attempt < t.tries) {
            co_await rt::sleep_for(*t.clock, wait);
            wait *= 2;
        } else if (t.missing_retry) {
            co_await rt::sleep_for(*t.clock, std::chrono::duration_cast<rt::Duration>(*t.missing_retry));
        } else {
            co_return fail(End::BlockMissing);
        }
    }
}

using Matches = Result<std::vector<bitcoin::uint256>, compact_filters::IterableFilterStoreError>;

// Reading every stored filter is blocking work: on the blocking pool when one is given. The
// pool's result travels in an optional, which has the empty state it needs.
rt::Task<Matches> match_filters(const RescanContext& ctx, const std::vector<Bytes>& scripts,
                                std::optional<std::uint32_t> start, std::optional<std::uint32_t> stop) {
    // The captures by reference hold because this coroutine's frame stays alive while it awaits
    // the pool.
    auto search = [&]() -> std::optional<Matches> { return ctx.filters->match_any(scripts, start, stop, *ctx.chain); };
    if (!ctx.blocking) co_return *search();
    co_return *co_await ctx.blocking->spawn_blocking(search);
}

rt::Task<Result<void, std::string>> take_block(const RescanContext& ctx, bitcoin::Block block, std::uint32_t height) {
    if (ctx.sink) co_return co_await ctx.sink(std::move(block), height);
    if (auto processed = ctx.wallet->block_process(block, height); !processed)
        co_return fail(processed.error().to_string());
    co_return Result<void, std::string>{};
}

}  // namespace

rt::Task<Result<std::optional<bitcoin::Block>, std::string>> NodeBlockSource::get_block(const bitcoin::uint256& hash) {
    auto got = co_await node_.get_block(hash);
    if (!got) co_return fail(std::string(got.error().to_string()));
    co_return std::move(*got);
}

rt::Task<RescanOutcome> rescan_with_block_filters(RescanContext ctx, std::vector<Bytes> scripts,
                                                  std::optional<std::uint32_t> start,
                                                  std::optional<std::uint32_t> stop) {
    RescanOutcome outcome;
    const auto stored = ctx.filters->get_height();
    if (!stored) co_return ended(End::FilterError, outcome, compact_filters::to_string(stored.error()));
    // The range is cut to the stored filters: with filters up to 800, a stop of 900 or none
    // becomes 800, and a start of 801 then leaves nothing to search.
    stop = std::min(stop.value_or(*stored), *stored);
    if (start.value_or(0) > *stop) co_return outcome;

    const auto& chain = *ctx.chain;
    auto matches = co_await match_filters(ctx, scripts, start, stop);
    if (!matches) co_return ended(End::FilterError, outcome, compact_filters::to_string(matches.error()));
    outcome.matched = matches->size();

    for (const auto& hash : *matches) {
        auto block = co_await fetch_until_delivered(ctx, hash);
        if (!block) co_return ended(block.error(), outcome);
        // Looked up after the fetch, so the height reflects the chain once any waiting is over.
        const auto height = chain.get_block_height(hash);
        if (!height) co_return ended(End::ChainError, outcome, height.error().to_string());
        if (!*height) co_return ended(End::UnknownBlock, outcome, hash.to_hex());
        if (auto taken = co_await take_block(ctx, std::move(*block), **height); !taken)
            co_return ended(End::WalletError, outcome, std::move(taken.error()));
        // Counted only once the block is taken: if the third of five fails, the outcome says
        // matched 5, processed 2.
        ++outcome.processed;
    }
    co_return outcome;
}

}  // namespace tarvenix::watch_only
