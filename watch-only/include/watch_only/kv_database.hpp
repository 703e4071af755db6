// The wallet store on LMDB: the trees "addresses", "transactions" and "stats", and the
// compact JSON form of each record (members in declared order).
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "watch_only/lib.hpp"

namespace tarvenix::watch_only {

std::string to_json(const CachedAddress& address);
std::string to_json(const CachedTransaction& tx);
std::string to_json(const Stats& stats);
std::string to_json(const std::vector<std::string>& descriptors);

// Members may come in any order and unknown ones are ignored; a missing or repeated member
// or a value of the wrong type is a JsonSerialization error.
Result<CachedAddress, KvDatabaseError> cached_address_from_json(std::string_view text);
Result<CachedTransaction, KvDatabaseError> cached_transaction_from_json(std::string_view text);
Result<Stats, KvDatabaseError> stats_from_json(std::string_view text);
Result<std::vector<std::string>, KvDatabaseError> descriptors_from_json(std::string_view text);

class KvDatabase final : public AddressCacheDatabase {
public:
    // The map is address space, not memory: pages are used as the wallet grows.
    static constexpr std::size_t kDefaultMapSize = std::size_t{1} << 30;

    // Opens (creating when absent) the store in `directory`.
    static Result<std::unique_ptr<KvDatabase>, KvDatabaseError> open(const std::filesystem::path& directory,
                                                                     std::size_t map_size = kDefaultMapSize);
    ~KvDatabase() override;
    KvDatabase(const KvDatabase&) = delete;
    KvDatabase& operator=(const KvDatabase&) = delete;

    Result<std::vector<CachedAddress>, KvDatabaseError> load() const override;
    Result<std::vector<bitcoin::uint256>, KvDatabaseError> list_transactions() const override;
    Result<Stats, KvDatabaseError> get_stats() const override;
    Result<std::vector<std::string>, KvDatabaseError> get_descriptors() const override;
    Result<CachedTransaction, KvDatabaseError> get_transaction(const bitcoin::uint256& txid) const override;
    Result<std::uint32_t, KvDatabaseError> get_cache_height() const override;
    Result<void, KvDatabaseError> set_cache_height(std::uint32_t height) override;
    Result<void, KvDatabaseError> write(const WalletWrite& batch) override;

    // Only open() makes one.
    class Token {
        Token() = default;
        friend class KvDatabase;
    };
    explicit KvDatabase(Token) {}

private:
    class ReadTxn;
    // The raw value under `key`, or nothing.
    Result<std::optional<std::string>, KvDatabaseError> get(MDB_dbi dbi, std::string_view key) const;

    MDB_env* env_ = nullptr;
    MDB_dbi addresses_ = 0;
    MDB_dbi transactions_ = 0;
    MDB_dbi stats_ = 0;
};

}  // namespace tarvenix::watch_only
