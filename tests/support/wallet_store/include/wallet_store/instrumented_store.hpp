// The wallet store for tests and benchmarks: the LMDB store with its writes counted and timed,
// and made to fail on request.
#pragma once

#include <chrono>
#include <memory>

#include "watch_only/kv_database.hpp"

namespace tarvenix::testing {

class InstrumentedStore final : public watch_only::AddressCacheDatabase {
public:
    using Error = watch_only::KvDatabaseError;

    explicit InstrumentedStore(std::unique_ptr<watch_only::KvDatabase> db) : db_(std::move(db)) {}

    bool fail_writes = false;  // every write fails with a kv error while set
    int writes = 0;            // write transactions asked for, failed ones included
    double write_seconds = 0;  // time spent in the store's writes

    const watch_only::KvDatabase& store() const { return *db_; }

    Result<std::vector<watch_only::CachedAddress>, Error> load() const override { return db_->load(); }
    Result<std::vector<bitcoin::uint256>, Error> list_transactions() const override { return db_->list_transactions(); }
    Result<watch_only::Stats, Error> get_stats() const override { return db_->get_stats(); }
    Result<std::vector<std::string>, Error> get_descriptors() const override { return db_->get_descriptors(); }
    Result<watch_only::CachedTransaction, Error> get_transaction(const bitcoin::uint256& txid) const override {
        return db_->get_transaction(txid);
    }
    Result<std::uint32_t, Error> get_cache_height() const override { return db_->get_cache_height(); }
    Result<void, Error> set_cache_height(std::uint32_t height) override { return db_->set_cache_height(height); }
    Result<void, Error> write(const watch_only::WalletWrite& batch) override {
        ++writes;
        if (fail_writes) return fail(Error(Error::Kind::KvError, "Input/output error"));
        const auto start = std::chrono::steady_clock::now();
        auto r = db_->write(batch);
        write_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    }

private:
    std::unique_ptr<watch_only::KvDatabase> db_;
};

}  // namespace tarvenix::testing
