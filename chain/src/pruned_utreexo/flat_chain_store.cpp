#include "chain/pruned_utreexo/flat_chain_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/unique_fd.hpp"
#include "lru_cache.hpp"
#include "mapped_file.hpp"

namespace tarvenix::chain {

using detail::MappedFile;
using detail::RecordFile;

namespace {

constexpr std::size_t kRecordSize = 128;
constexpr std::size_t kSlotSize = 4;
constexpr std::size_t kMetadataSize = 2184;
constexpr std::size_t kMetadataV0Size = 2192;
constexpr std::uint32_t kMagic = 't' | ('r' << 8) | ('v' << 16) | (static_cast<std::uint32_t>('x') << 24);
constexpr std::uint32_t kSchemaVersion = 1;
constexpr std::uint32_t kForkBit = 0x8000'0000;
constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 31;  // record numbers have 31 bits
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 32;
constexpr std::uint64_t kAccumulatorLimit = std::uint64_t{1} << 32;  // offsets are 32-bit
// Main-chain index entries held back before they are written: an entry is written this many
// entries after its slot was prefetched, so the random reads of the index overlap instead of
// each stalling its own call.
constexpr std::size_t kPendingEntries = 8;

// Metadata layout, version 1. Version 0 has 4 bytes of padding after the reserved area.
namespace meta {
constexpr std::size_t magic = 0, version = 4, best_block = 8, depth = 40, validation_index = 44, reserved = 76,
                      fork_count = 2124, headers_capacity = 2128, fork_capacity = 2136, index_count = 2144,
                      index_capacity = 2152, checksum_headers = 2160, checksum_index = 2168, checksum_fork = 2176;
constexpr std::size_t v0_fork_count = 2128, v0_u64_fields = 2136;
}  // namespace meta

// Header record layout.
namespace rec {
constexpr std::size_t state = 0, height = 4, header_with_height = 8, header_without_height = 4, hash = 88,
                      acc_offset = 120, acc_length = 124;
}

constexpr const char* kHeadersFile = "headers.bin";
constexpr const char* kForkFile = "fork_headers.bin";
constexpr const char* kIndexFile = "blocks_index.bin";
constexpr const char* kMetadataFile = "metadata.bin";
constexpr const char* kMetadataOld = "metadata.bin.old";
constexpr const char* kMetadataTmp = "metadata.bin.tmp";
constexpr const char* kAccumulatorsFile = "accumulators.bin";

std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t load64(const std::uint8_t* p) { return load32(p) | std::uint64_t(load32(p + 4)) << 32; }
void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store64(std::uint8_t* p, std::uint64_t v) {
    store32(p, static_cast<std::uint32_t>(v));
    store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
bitcoin::uint256 load_hash(const std::uint8_t* p) {
    bitcoin::uint256 h;
    std::memcpy(h.data(), p, 32);
    return h;
}
bool is_zero32(const std::uint8_t* p) {
    static constexpr std::uint8_t kZero[32] = {};
    return std::memcmp(p, kZero, 32) == 0;
}

// The 80 header bytes of a record: previous hash, merkle root, version, time, bits, nonce.
void encode_header(std::uint8_t* p, const bitcoin::BlockHeader& h) {
    std::memcpy(p, h.prev_blockhash.data(), 32);
    std::memcpy(p + 32, h.merkle_root.data(), 32);
    store32(p + 64, static_cast<std::uint32_t>(h.version));
    store32(p + 68, h.time);
    store32(p + 72, h.bits);
    store32(p + 76, h.nonce);
}
bitcoin::BlockHeader decode_header(const std::uint8_t* p) {
    bitcoin::BlockHeader h;
    h.prev_blockhash = load_hash(p);
    h.merkle_root = load_hash(p + 32);
    h.version = static_cast<std::int32_t>(load32(p + 64));
    h.time = load32(p + 68);
    h.bits = load32(p + 72);
    h.nonce = load32(p + 76);
    return h;
}

bool is_main_state(DiskBlockHeader::State s) {
    using S = DiskBlockHeader::State;
    return s == S::FullyValid || s == S::AssumedValid || s == S::HeadersOnly;
}

void encode_record(std::uint8_t* p, const DiskBlockHeader& h) {
    std::memset(p, 0, kRecordSize);
    store32(p + rec::state, static_cast<std::uint32_t>(h.state()));
    if (auto height = h.height()) {
        store32(p + rec::height, *height);
        encode_header(p + rec::header_with_height, h.header());
    } else {
        encode_header(p + rec::header_without_height, h.header());
    }
    std::memcpy(p + rec::hash, h.block_hash().data(), 32);
}

// None for an empty record.
Result<std::optional<DiskBlockHeader>, ChainstoreError> decode_record(const std::uint8_t* p) {
    if (is_zero32(p + rec::hash)) return std::optional<DiskBlockHeader>{};
    const std::uint32_t tag = load32(p + rec::state);
    if (tag > static_cast<std::uint32_t>(DiskBlockHeader::State::InvalidChain))
        return fail(ChainstoreError(ChainstoreError::Kind::CorruptedDatabase));
    const auto state = static_cast<DiskBlockHeader::State>(tag);
    const bool with_height = DiskBlockHeader::carries_height(state);
    const auto header = decode_header(p + (with_height ? rec::header_with_height : rec::header_without_height));
    return std::optional<DiskBlockHeader>(DiskBlockHeader::with_known_hash(
        state, header, with_height ? load32(p + rec::height) : 0, load_hash(p + rec::hash)));
}

std::uint64_t round_capacity(std::uint64_t n) { return n == 0 ? 0 : std::bit_ceil(n); }

bool valid_capacity(std::uint64_t n, std::uint64_t max) { return n <= max && (n == 0 || std::has_single_bit(n)); }

ChainstoreError corrupted() { return ChainstoreError(ChainstoreError::Kind::CorruptedDatabase); }
ChainstoreError full_index() { return ChainstoreError(ChainstoreError::Kind::FullIndex); }

Result<Bytes, ChainstoreError> read_exact(int fd, std::size_t n, std::uint64_t at, const std::string& name) {
    Bytes out(n);
    TVX_TRY_VOID(detail::read_all(fd, out.data(), n, at, name));
    return out;
}

Result<void, ChainstoreError> fsync_fd(int fd, const std::string& name) {
    if (::fsync(fd) != 0) return fail(detail::os_error("sync", name));
    return {};
}

// Writes a metadata image beside the store, syncs it and renames it into place, so that
// "metadata.bin" is always either absent or complete.
Result<void, ChainstoreError> install_metadata(int dir_fd, const std::filesystem::path& dir,
                                               std::span<const std::uint8_t> image, mode_t mode,
                                               bool keep_old_file) {
    const auto tmp = dir / kMetadataTmp;
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!fd) return fail(detail::os_error("open", kMetadataTmp));
        TVX_TRY_VOID(detail::write_all(fd.get(), image.data(), image.size(), 0, kMetadataTmp));
        TVX_TRY_VOID(fsync_fd(fd.get(), kMetadataTmp));
    }
    if (keep_old_file && ::rename((dir / kMetadataFile).c_str(), (dir / kMetadataOld).c_str()) != 0)
        return fail(detail::os_error("rename", kMetadataFile));
    if (::rename(tmp.c_str(), (dir / kMetadataFile).c_str()) != 0)
        return fail(detail::os_error("rename", kMetadataTmp));
    return fsync_fd(dir_fd, "chain store directory");
}

// Version 1 image of a version 0 metadata file.
Result<std::array<std::uint8_t, kMetadataSize>, ChainstoreError> migrated_metadata(const std::filesystem::path& from) {
    UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(detail::os_error("open", from.filename().string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(detail::os_error("stat", from.filename().string()));
    if (static_cast<std::uint64_t>(st.st_size) != kMetadataV0Size) return fail(corrupted());
    TVX_TRY(old, read_exact(fd.get(), kMetadataV0Size, 0, from.filename().string()));
    std::array<std::uint8_t, kMetadataSize> image{};
    std::memcpy(image.data(), old.data(), meta::fork_count);  // magic to the end of the reserved area
    store32(image.data() + meta::version, kSchemaVersion);
    std::memcpy(image.data() + meta::fork_count, old.data() + meta::v0_fork_count, 4);
    std::memcpy(image.data() + meta::headers_capacity, old.data() + meta::v0_u64_fields, 7 * 8);
    return image;
}

}  // namespace

struct FlatChainStore::Impl {
    Impl(std::size_t cache_size) : cache(cache_size) {}

    UniqueFd dir;  // holds the store's lock
    RecordFile headers, fork;
    MappedFile index, metadata;
    UniqueFd accumulators;
    std::uint64_t accumulators_end = 0;
    mutable std::mutex cache_mutex;
    mutable detail::LruCache<bitcoin::uint256, DiskBlockHeader, bitcoin::Uint256Hasher> cache;
    std::vector<std::uint8_t> warnings;
    std::optional<BestChain> staged_best;
    // Home slot of the main-chain header saved last. The chain state enters that hash in the
    // index right after saving it, so one index hash serves both calls.
    struct {
        bitcoin::uint256 hash;
        std::uint64_t pos = 0;
        bool set = false;
    } last_home;
    // Main-chain entries not yet in the index, oldest first from `pending_first`. Lookups see
    // them through an overlay of the slots they will take; everything else that reads or
    // writes the index enters them first.
    struct PendingEntry {
        bitcoin::uint256 hash;
        std::uint64_t home;
        std::uint32_t value;
    };
    std::array<PendingEntry, kPendingEntries> pending;
    std::size_t pending_first = 0, pending_count = 0;

    ~Impl() {
        // The entries would have reached the mapped file; one the index refuses as damaged
        // is lost as it would have been had it been entered at once.
        (void)enter_pending();
    }

    std::uint8_t* m() { return metadata.data(); }
    const std::uint8_t* m() const { return metadata.data(); }
    std::uint64_t headers_capacity() const { return headers.size() / kRecordSize; }
    std::uint64_t fork_capacity() const { return fork.size() / kRecordSize; }
    std::uint64_t index_capacity() const { return index.size() / kSlotSize; }
    std::uint32_t fork_count() const { return load32(m() + meta::fork_count); }
    std::uint64_t index_count() const { return load64(m() + meta::index_count); }

    void warn(StoreWarning w) {
        const auto code = static_cast<std::uint8_t>(w);
        if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) warnings.push_back(code);
    }

    Result<const std::uint8_t*, ChainstoreError> record(bool in_fork, std::uint64_t n) const {
        const RecordFile& file = in_fork ? fork : headers;
        if (n >= file.size() / kRecordSize) return fail(full_index());
        return file.data() + n * kRecordSize;
    }
    // A record within the capacity, about to be written.
    Result<std::uint8_t*, ChainstoreError> writable_record(bool in_fork, std::uint64_t n) {
        return (in_fork ? fork : headers).write_at(n * kRecordSize, kRecordSize);
    }
    Result<const std::uint8_t*, ChainstoreError> record_of_slot(std::uint32_t value) const {
        return record((value & kForkBit) != 0, value & ~kForkBit);
    }

    std::uint32_t slot(std::uint64_t pos) const { return load32(index.data() + pos * kSlotSize); }
    // The first slot probed for `hash`; the index must have slots.
    std::uint64_t home(const bitcoin::uint256& hash) const { return index_hash(hash) & (index_capacity() - 1); }
    std::uint32_t* slot_ptr(std::uint64_t pos) {
        return reinterpret_cast<std::uint32_t*>(index.data() + pos * kSlotSize);
    }

    struct Probe {
        std::uint64_t pos;
        std::uint32_t value;
        bool found;
    };

    // The slots the pending entries will take, found by entering them in order over a read
    // of the index, and how many of them will be new.
    struct Overlay {
        std::array<std::pair<std::uint64_t, std::uint32_t>, kPendingEntries> slots;
        std::size_t size = 0;
        std::uint64_t added = 0;

        std::optional<std::uint32_t> value_at(std::uint64_t pos) const {
            for (std::size_t j = 0; j < size; ++j)
                if (slots[j].first == pos) return slots[j].second;
            return std::nullopt;
        }
    };
    Overlay overlay() const {
        Overlay o;
        for (std::size_t k = 0; k < pending_count; ++k) {
            const PendingEntry& e = pending_at(k);
            auto p = probe_from(e.hash, e.home, &o);
            if (!p) continue;  // entering it fails, and drops it
            std::size_t j = 0;
            while (j < o.size && o.slots[j].first != p->pos) ++j;
            o.slots[j] = {p->pos, e.value};
            if (j == o.size) ++o.size;
            if (!p->found) ++o.added;
        }
        return o;
    }

    // The slot holding `hash`, or the empty slot where probing for it stopped, as they are
    // once the pending entries are entered. Slot value 0 also names the genesis record, which
    // is therefore found without an entry of its own.
    Result<Probe, ChainstoreError> probe(const bitcoin::uint256& hash) const {
        if (index_capacity() == 0) return fail(full_index());
        if (pending_count == 0) return probe_from(hash, home(hash));
        const Overlay o = overlay();
        return probe_from(hash, home(hash), &o);
    }
    // Probes the index as it is, or as `pending` will make it.
    Result<Probe, ChainstoreError> probe_from(const bitcoin::uint256& hash, std::uint64_t pos,
                                              const Overlay* pending = nullptr) const {
        const std::uint64_t cap = index_capacity();
        for (std::uint64_t i = 0; i < cap; ++i) {
            std::optional<std::uint32_t> entered;
            if (pending) entered = pending->value_at(pos);
            const std::uint32_t value = entered ? *entered : slot(pos);
            TVX_TRY(r, record_of_slot(value));
            const bool empty = is_zero32(r + rec::hash);
            if (!empty && std::memcmp(r + rec::hash, hash.data(), 32) == 0) return Probe{pos, value, true};
            if (value == 0) return Probe{pos, 0, false};
            if (empty) return fail(corrupted());
            pos = (pos + 1) & (cap - 1);
        }
        return fail(full_index());
    }

    Result<void, ChainstoreError> index_insert(const bitcoin::uint256& hash, std::uint32_t value) {
        if (index_count() + 1 >= index_capacity()) return fail(full_index());
        return insert_from(hash, value, home_of(hash));
    }
    // Probes from `start` and enters the value; the index must have room.
    Result<void, ChainstoreError> insert_from(const bitcoin::uint256& hash, std::uint32_t value,
                                              std::uint64_t start) {
        // Touch the first slot for writing before the probe reads it: a page of the
        // index seen first by a read faults twice, once more when the entry is written.
        std::atomic_ref<std::uint32_t>(*slot_ptr(start)).fetch_or(0, std::memory_order_relaxed);
        TVX_TRY(p, probe_from(hash, start));
        store32(index.data() + p.pos * kSlotSize, value);
        if (!p.found) store64(m() + meta::index_count, index_count() + 1);
        return {};
    }
    std::uint64_t home_of(const bitcoin::uint256& hash) const {
        return last_home.set && last_home.hash == hash ? last_home.pos : home(hash);
    }

    const PendingEntry& pending_at(std::size_t k) const { return pending[(pending_first + k) % kPendingEntries]; }
    // Enters the oldest pending entry.
    Result<void, ChainstoreError> enter_oldest() {
        const PendingEntry e = pending_at(0);
        pending_first = (pending_first + 1) % kPendingEntries;
        --pending_count;
        return insert_from(e.hash, e.value, e.home);
    }
    // Enters every pending entry, in order; the first failure stops with its error.
    Result<void, ChainstoreError> enter_pending() {
        while (pending_count > 0) TVX_TRY_VOID(enter_oldest());
        return {};
    }
    // Adds or replaces a main-chain entry as index_insert would. While the index has room for
    // every pending entry and this one, none of them can fail for want of room, and the entry
    // is held back; the error returned then is that of an older entry, entered now.
    Result<void, ChainstoreError> insert_main(const bitcoin::uint256& hash, std::uint32_t value) {
        if (index_count() + pending_count + 1 >= index_capacity()) {
            TVX_TRY_VOID(enter_pending());
            return index_insert(hash, value);
        }
        const std::uint64_t start = home_of(hash);
        __builtin_prefetch(slot_ptr(start), 1);
        Result<void, ChainstoreError> entered{};
        if (pending_count == kPendingEntries) entered = enter_oldest();
        pending[(pending_first + pending_count) % kPendingEntries] = PendingEntry{hash, start, value};
        ++pending_count;
        return entered;
    }
    // Slots in use once the pending entries are entered.
    std::uint64_t index_count_with_pending() const {
        return index_count() + (pending_count == 0 ? 0 : overlay().added);
    }

    Result<std::optional<DiskBlockHeader>, ChainstoreError> lookup(const bitcoin::uint256& hash) const {
        TVX_TRY(p, probe(hash));
        if (!p.found) return std::optional<DiskBlockHeader>{};
        TVX_TRY(r, record_of_slot(p.value));
        return decode_record(r);
    }

    static Result<std::uint32_t, ChainstoreError> slot_value(bool in_fork, std::uint64_t n) {
        if (n >= kMaxRecords)
            return fail(ChainstoreError::other("index value " + std::to_string(n) + " exceeds 31-bit limit"));
        return static_cast<std::uint32_t>(n) | (in_fork ? kForkBit : 0);
    }
};

FlatChainStore::FlatChainStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FlatChainStore::~FlatChainStore() = default;

std::uint32_t FlatChainStore::index_hash(const bitcoin::uint256& hash) {
    std::uint32_t h = 0xffff;
    for (const std::uint8_t b : hash.bytes) {
        h += b;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

Result<std::unique_ptr<FlatChainStore>, ChainstoreError> FlatChainStore::open(const FlatChainStoreConfig& config) {
    const auto& dir = config.path;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // mkdir applies the umask to 0777
    if (ec) return fail(ChainstoreError::io(ec, "create " + dir.string()));

    auto impl = std::make_unique<Impl>(config.cache_size);
    impl->dir = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl->dir) return fail(detail::os_error("open", dir.string()));
    if (::flock(impl->dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(ChainstoreError::other("the chain store is in use by another process"));
        return fail(detail::os_error("lock", dir.string()));
    }

    const mode_t mode = config.file_permission;
    const auto metadata_path = dir / kMetadataFile;
    struct stat st {};
    bool fresh = false;
    if (::stat(metadata_path.c_str(), &st) == 0) {
        if (static_cast<std::uint64_t>(st.st_size) == kMetadataV0Size) {
            TVX_TRY(image, migrated_metadata(metadata_path));
            TVX_TRY_VOID(install_metadata(impl->dir.get(), dir, image, mode, true));
        }
    } else if (errno != ENOENT) {
        return fail(detail::os_error("stat", kMetadataFile));
    } else if (::stat((dir / kMetadataOld).c_str(), &st) == 0) {
        // A migration stopped after setting the old file aside: finish it.
        TVX_TRY(image, migrated_metadata(dir / kMetadataOld));
        TVX_TRY_VOID(install_metadata(impl->dir.get(), dir, image, mode, false));
    } else {
        fresh = true;
    }

    if (fresh) {
        const std::uint64_t index_cap = round_capacity(config.block_index_size);
        const std::uint64_t headers_cap = round_capacity(config.headers_file_size);
        const std::uint64_t fork_cap = round_capacity(config.fork_file_size);
        if (index_cap > kMaxSlots || headers_cap > kMaxRecords || fork_cap > kMaxRecords)
            return fail(ChainstoreError::other("store capacity too large"));
        TVX_TRY(index, MappedFile::create(dir / kIndexFile, index_cap * kSlotSize, mode));
        // The index is written all over from the start: all its blocks are reserved at once.
        TVX_TRY_VOID(index.reserve(0, index.size(), true));
        TVX_TRY(headers, RecordFile::create(dir / kHeadersFile, headers_cap * kRecordSize, mode));
        TVX_TRY(fork, RecordFile::create(dir / kForkFile, fork_cap * kRecordSize, mode));
        impl->index = std::move(index);
        impl->index.prefer_huge_pages();
        impl->headers = std::move(headers);
        impl->fork = std::move(fork);
        impl->accumulators =
            UniqueFd(::open((dir / kAccumulatorsFile).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!impl->accumulators) return fail(detail::os_error("open", kAccumulatorsFile));

        std::array<std::uint8_t, kMetadataSize> image{};
        store32(image.data() + meta::magic, kMagic);
        store32(image.data() + meta::version, kSchemaVersion);
        store64(image.data() + meta::headers_capacity, headers_cap);
        store64(image.data() + meta::fork_capacity, fork_cap);
        store64(image.data() + meta::index_capacity, index_cap);
        TVX_TRY_VOID(install_metadata(impl->dir.get(), dir, image, mode, false));
        TVX_TRY(metadata, MappedFile::open(metadata_path, kMetadataSize));
        impl->metadata = std::move(metadata);
        std::unique_ptr<FlatChainStore> store(new FlatChainStore(std::move(impl)));
        TVX_TRY_VOID(store->flush());
        return store;
    }

    TVX_TRY(metadata, MappedFile::open(metadata_path, kMetadataSize));
    const std::uint8_t* m = metadata.data();
    if (const std::uint32_t version = load32(m + meta::version); version > kSchemaVersion)
        return fail(ChainstoreError::other("unsupported schema version: " + std::to_string(version)));
    if (const std::uint32_t magic = load32(m + meta::magic); magic != kMagic) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", magic);
        return fail(ChainstoreError::other(std::string("bad database magic: ") + hex));
    }
    const std::uint64_t headers_cap = load64(m + meta::headers_capacity);
    const std::uint64_t fork_cap = load64(m + meta::fork_capacity);
    const std::uint64_t index_cap = load64(m + meta::index_capacity);
    if (!valid_capacity(headers_cap, kMaxRecords) || !valid_capacity(fork_cap, kMaxRecords) ||
        !valid_capacity(index_cap, kMaxSlots) || load32(m + meta::fork_count) > fork_cap ||
        load64(m + meta::index_count) > index_cap)
        return fail(corrupted());
    TVX_TRY(index, MappedFile::open(dir / kIndexFile, index_cap * kSlotSize));
    // A store from before reservations has a sparse index.
    TVX_TRY_VOID(index.reserve(0, index.size(), false));
    TVX_TRY(headers, RecordFile::open(dir / kHeadersFile, headers_cap * kRecordSize));
    TVX_TRY(fork, RecordFile::open(dir / kForkFile, fork_cap * kRecordSize));
    impl->metadata = std::move(metadata);
    impl->index = std::move(index);
    impl->index.prefer_huge_pages();
    impl->headers = std::move(headers);
    impl->fork = std::move(fork);
    impl->accumulators = UniqueFd(::open((dir / kAccumulatorsFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    if (!impl->accumulators) return fail(detail::os_error("open", kAccumulatorsFile));
    if (::fstat(impl->accumulators.get(), &st) != 0) return fail(detail::os_error("stat", kAccumulatorsFile));
    impl->accumulators_end = static_cast<std::uint64_t>(st.st_size);
    return std::unique_ptr<FlatChainStore>(new FlatChainStore(std::move(impl)));
}

Result<std::optional<DiskBlockHeader>, ChainstoreError> FlatChainStore::get_header(const bitcoin::uint256& hash) const {
    {
        std::lock_guard lock(impl_->cache_mutex);
        if (auto hit = impl_->cache.get(hash)) return hit;
    }
    TVX_TRY(found, impl_->lookup(hash));
    if (found) {
        std::lock_guard lock(impl_->cache_mutex);
        impl_->cache.put(hash, *found);
    }
    return found;
}

Result<void, ChainstoreError> FlatChainStore::save_header(const DiskBlockHeader& header) {
    Impl& s = *impl_;
    const bool in_fork = !is_main_state(header.state());
    const std::uint64_t n = in_fork ? s.fork_count() : *header.height();
    if (auto room = s.record(in_fork, n); !room) {
        s.warn(StoreWarning::HeadersFull);
        return fail(room.error());
    }
    const bool fresh = n * kRecordSize >= (in_fork ? s.fork : s.headers).written_end();
    TVX_TRY(r, s.writable_record(in_fork, n));
    if (!in_fork && s.index_capacity() != 0) {
        // Start fetching the slot that update_block_index will need, while the record and the
        // cache are written.
        s.last_home = {header.block_hash(), s.home(header.block_hash()), true};
        __builtin_prefetch(s.slot_ptr(s.last_home.pos), 1);
        // Held-back entries are entered over the records as they were when they came: one
        // whose probe passes this record must see its old hash. Past the last record known
        // to be written there is none to see, and the fresh page is not read before written.
        if (!fresh && s.pending_count > 0) {
            const std::uint8_t* old = r + rec::hash;
            if (!is_zero32(old) && std::memcmp(old, header.block_hash().data(), 32) != 0)
                TVX_TRY_VOID(s.enter_pending());
        }
    }
    if (in_fork) TVX_TRY_VOID(s.enter_pending());  // they come before this entry, over the old record
    encode_record(r, header);
    if (in_fork) {
        TVX_TRY(value, Impl::slot_value(true, n));
        if (auto inserted = s.index_insert(header.block_hash(), value); !inserted) {
            if (inserted.error().kind() == ChainstoreError::Kind::FullIndex) s.warn(StoreWarning::IndexFull);
            return inserted;
        }
        store32(s.m() + meta::fork_count, static_cast<std::uint32_t>(n + 1));
    }
    std::lock_guard lock(s.cache_mutex);
    s.cache.put(header.block_hash(), header);
    return {};
}

Result<void, ChainstoreError> FlatChainStore::update_block_index(std::uint32_t height, const bitcoin::uint256& hash) {
    Impl& s = *impl_;
    Result<void, ChainstoreError> inserted = [&]() -> Result<void, ChainstoreError> {
        if (height >= s.headers_capacity()) return fail(full_index());
        TVX_TRY(value, Impl::slot_value(false, height));
        return s.insert_main(hash, value);
    }();
    if (!inserted && inserted.error().kind() == ChainstoreError::Kind::FullIndex) s.warn(StoreWarning::IndexFull);
    return inserted;
}

Result<std::optional<bitcoin::uint256>, ChainstoreError> FlatChainStore::get_block_hash(std::uint32_t height) const {
    TVX_TRY(r, impl_->record(false, height));
    if (is_zero32(r + rec::hash)) return std::optional<bitcoin::uint256>{};
    return std::optional<bitcoin::uint256>(load_hash(r + rec::hash));
}

Result<std::optional<Bytes>, ChainstoreError> FlatChainStore::load_roots_for_block(std::uint32_t height) const {
    const Impl& s = *impl_;
    if (height >= s.headers_capacity()) return fail(ChainstoreError(ChainstoreError::Kind::HeaderNotFound));
    TVX_TRY(r, s.record(false, height));
    if (is_zero32(r + rec::hash)) return fail(ChainstoreError(ChainstoreError::Kind::HeaderNotFound));
    const std::uint32_t length = load32(r + rec::acc_length);
    if (length == 0) return std::optional<Bytes>{};
    const std::uint64_t offset = load32(r + rec::acc_offset);
    if (length > kMaxAccumulatorSize || offset + length > s.accumulators_end) return fail(corrupted());
    TVX_TRY(bytes, read_exact(s.accumulators.get(), length, offset, kAccumulatorsFile));
    return std::optional<Bytes>(std::move(bytes));
}

Result<void, ChainstoreError> FlatChainStore::save_roots_for_block(std::uint32_t height, ByteSpan accumulator) {
    Impl& s = *impl_;
    if (accumulator.size() > kMaxAccumulatorSize)
        return fail(ChainstoreError(ChainstoreError::Kind::OversizedAccumulator));
    if (height >= s.headers_capacity()) return fail(ChainstoreError(ChainstoreError::Kind::HeaderNotFound));
    TVX_TRY(target, s.record(false, height));
    if (is_zero32(target + rec::hash)) return fail(ChainstoreError(ChainstoreError::Kind::HeaderNotFound));

    // Height of the validation index as last flushed; at or above `height` this block is
    // validated again and whatever followed its predecessor's accumulator is stale.
    TVX_TRY(validated, get_header(load_hash(s.m() + meta::validation_index)));
    std::uint32_t validated_height = 0;
    if (validated) {
        auto h = validated->height();
        if (!h) return fail(ChainstoreError(ChainstoreError::Kind::InvalidValidationIndex));
        validated_height = *h;
    }
    std::uint64_t offset = s.accumulators_end;
    if (validated_height >= height && height > 0) {
        TVX_TRY(prev, s.record(false, height - 1));
        const std::uint64_t prev_end = std::uint64_t{load32(prev + rec::acc_offset)} + load32(prev + rec::acc_length);
        if (!is_zero32(prev + rec::hash) && load32(prev + rec::acc_length) != 0 && prev_end <= s.accumulators_end)
            offset = prev_end;
    }
    if (offset + accumulator.size() > kAccumulatorLimit)
        return fail(ChainstoreError::other("accumulators.bin would pass the 4 GiB that its 32-bit offsets address"));
    if (offset < s.accumulators_end) {
        if (::ftruncate(s.accumulators.get(), static_cast<off_t>(offset)) != 0)
            return fail(detail::os_error("truncate", kAccumulatorsFile));
        s.accumulators_end = offset;
    }
    // The bytes go first, so that a record never points past what was written.
    TVX_TRY_VOID(detail::write_all(s.accumulators.get(), accumulator.data(), accumulator.size(), offset, kAccumulatorsFile));
    s.accumulators_end = offset + accumulator.size();
    TVX_TRY(place, s.headers.write_at(std::uint64_t{height} * kRecordSize + rec::acc_offset, 8));
    store32(place, static_cast<std::uint32_t>(offset));
    store32(place + (rec::acc_length - rec::acc_offset), static_cast<std::uint32_t>(accumulator.size()));
    return {};
}

void FlatChainStore::save_height(const BestChain& best) { impl_->staged_best = best; }

Result<void, ChainstoreError> FlatChainStore::flush() {
    Impl& s = *impl_;
    TVX_TRY_VOID(s.enter_pending());
    TVX_TRY_VOID(s.headers.sync());
    TVX_TRY_VOID(s.index.sync());
    TVX_TRY_VOID(s.fork.sync());
    // Accumulators reach the disk before the metadata can point at them.
    TVX_TRY_VOID(fsync_fd(s.accumulators.get(), kAccumulatorsFile));
    TVX_TRY(sums, compute_checksums());
    std::uint8_t* m = s.m();
    if (s.staged_best) {
        std::memcpy(m + meta::best_block, s.staged_best->best_block.data(), 32);
        store32(m + meta::depth, s.staged_best->depth);
        std::memcpy(m + meta::validation_index, s.staged_best->validation_index.data(), 32);
    }
    store64(m + meta::checksum_headers, sums.headers);
    store64(m + meta::checksum_index, sums.index);
    store64(m + meta::checksum_fork, sums.fork);
    TVX_TRY_VOID(s.metadata.sync());
    s.staged_best.reset();
    return {};
}

Result<std::optional<BestChain>, ChainstoreError> FlatChainStore::load_height() {
    Impl& s = *impl_;
    const std::uint8_t* m = s.m();
    if (load32(m + meta::depth) == 0) return std::optional<BestChain>{};
    BestChain best;
    best.best_block = load_hash(m + meta::best_block);
    best.depth = load32(m + meta::depth);
    best.validation_index = load_hash(m + meta::validation_index);

    std::vector<bitcoin::uint256> fork_hashes;
    std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> parents;
    const std::uint32_t count = s.fork_count();
    for (std::uint32_t i = 0; i < count; ++i) {
        TVX_TRY(r, s.record(true, i));
        TVX_TRY(header, decode_record(r));
        if (!header) {
            // A count that got to disk ahead of its records: drop the unwritten tail.
            for (std::uint32_t j = i; j < count; ++j) {
                TVX_TRY(later, s.record(true, j));
                if (!is_zero32(later + rec::hash)) return fail(corrupted());
            }
            store32(s.m() + meta::fork_count, i);
            break;
        }
        if (is_main_state(header->state())) return fail(corrupted());
        fork_hashes.push_back(header->block_hash());
        parents.insert(header->header().prev_blockhash);
    }
    std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> listed;
    for (const auto& hash : fork_hashes) {
        if (parents.contains(hash) || !listed.insert(hash).second) continue;
        TVX_TRY(current, get_header(hash));
        if (current && current->state() == DiskBlockHeader::State::InFork) best.alternative_tips.push_back(hash);
    }
    return std::optional<BestChain>(std::move(best));
}

StoreMetadata FlatChainStore::get_metadata() const {
    const std::uint8_t* m = impl_->m();
    StoreMetadata md;
    md.magic = load32(m + meta::magic);
    md.version = load32(m + meta::version);
    md.best_block = load_hash(m + meta::best_block);
    md.depth = load32(m + meta::depth);
    md.validation_index = load_hash(m + meta::validation_index);
    md.fork_count = load32(m + meta::fork_count);
    md.headers_capacity = load64(m + meta::headers_capacity);
    md.fork_capacity = load64(m + meta::fork_capacity);
    md.index_count = impl_->index_count_with_pending();
    md.index_capacity = load64(m + meta::index_capacity);
    md.checksums = {load64(m + meta::checksum_headers), load64(m + meta::checksum_index),
                    load64(m + meta::checksum_fork)};
    return md;
}

Result<StoreChecksums, ChainstoreError> FlatChainStore::compute_checksums() const {
    TVX_TRY(headers, impl_->headers.checksum());
    TVX_TRY(index, detail::checksum(impl_->index));
    TVX_TRY(fork, impl_->fork.checksum());
    return StoreChecksums{headers, index, fork};
}

std::vector<std::uint8_t> FlatChainStore::get_warnings() const { return impl_->warnings; }

std::string_view store_warning_text(std::uint8_t code) {
    switch (code) {
        case 0: return "Warning: header storage is full; new blocks cannot be stored.";
        case 1: return "Warning: block index is full; new blocks cannot be stored.";
        default: return "Warning: unknown store warning.";
    }
}

}  // namespace tarvenix::chain
