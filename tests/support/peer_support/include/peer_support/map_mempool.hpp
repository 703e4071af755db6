// A mempool for peer-task tests: serves the transactions put in it, accepts everything else.
#pragma once

#include <map>

#include "domain/mempool.hpp"

namespace tarvenix::testing {

// Only lookup by id has real behaviour here; listing, templates, stale ids and block handling
// return empty values.
class MapMempool : public domain::MempoolBase {
public:
    // Filled directly by the test.
    std::map<bitcoin::uint256, bitcoin::Transaction> txs;

    std::vector<bitcoin::uint256> list_mempool() const override { return {}; }
    bitcoin::Block get_block_template(std::int32_t, const bitcoin::uint256&, std::uint32_t, std::uint32_t,
                                      std::uint64_t) override {
        return {};
    }
    // The pointer refers into txs: it survives insertions of other entries but not erasure of its
    // own.
    const bitcoin::Transaction* get_from_mempool(const bitcoin::uint256& id) const override {
        auto it = txs.find(id);
        return it == txs.end() ? nullptr : &it->second;
    }
    std::vector<bitcoin::uint256> get_stale() const override { return {}; }
    std::vector<bitcoin::uint256> consume_block(const bitcoin::Block&) override { return {}; }
    // Reports success without storing the transaction, so a later lookup finds it only if the test
    // put it in txs.
    Result<void, domain::MempoolError> accept_to_mempool(const bitcoin::Transaction&) override { return {}; }
};

}  // namespace tarvenix::testing
