/*
 * Stores block filters in an append-only data file with a sparse offset index beside it. Opening
 * finds the last indexed record that is still whole, scans forward from there, rebuilds the later
 * index entries and cuts off an incomplete tail. Appending writes at the remembered end offset,
 * and reading jumps to an indexed record and walks on through a buffered reader bounded by that
 * offset. All operations on an open store share one mutex, and failures come back as error values
 * that carry errno for system calls.
 */
#include "compact_filters/flat_filters_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace tarvenix::compact_filters {

namespace {

using Error = IterableFilterStoreError;

// The index needs one entry per 1000 heights of the 32-bit height range; a longer index file
// holds nothing meaningful past that.
constexpr std::uint64_t kMaxIndexEntries = (std::uint64_t{1} << 32) / kIndexInterval + 1;
// Four bytes of height followed by four bytes of filter length.
constexpr std::size_t kRecordHeaderLen = 8;

// Assembling the value byte by byte gives the same result on hosts of either byte order.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
    put_le32(p, static_cast<std::uint32_t>(v));
    put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// A missing file is created empty, which open() then treats as a new store.
Result<UniqueFd, Error> open_rw(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(errno));
    return UniqueFd(fd);
}

Result<std::uint64_t, Error> file_size(const UniqueFd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
Result<std::size_t, Error> pread_full(const UniqueFd& fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // A call interrupted by a signal is repeated, not reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A write may store only part of the data, so the loop continues from where it stopped. After an
// error, part of the data may already be in the file.
Result<void, Error> pwrite_full(const UniqueFd& fd, ByteSpan data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, Error> truncate_to(const UniqueFd& fd, std::uint64_t size) {
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail(Error::from_errno(errno));
    return {};
}

// Sequential reads through a buffer, up to a limit; skipping only moves the position.
class BufferedReader {
public:
    // Keeps a reference to the descriptor, which must outlive the reader.
    BufferedReader(const UniqueFd& fd, std::uint64_t pos, std::uint64_t limit) : fd_(fd), pos_(pos), limit_(limit) {}

    // Fills `out`; false when fewer bytes are left before the limit or the end of the file.
    Result<bool, Error> read(std::span<std::uint8_t> out) {
        // skip() can move the position past the limit, so that is tested first; the unsigned
        // subtraction would otherwise wrap to a huge number.
        if (pos_ > limit_ || limit_ - pos_ < out.size()) return false;
        std::size_t done = 0;
        while (done < out.size()) {
            // Bytes already buffered are used first, and the loop then fetches whatever is still
            // needed.
            if (pos_ >= buf_pos_ && pos_ < buf_pos_ + buf_len_) {
                const std::size_t at = static_cast<std::size_t>(pos_ - buf_pos_);
                const std::size_t take = std::min(out.size() - done, buf_len_ - at);
                std::memcpy(out.data() + done, buf_.data() + at, take);
                done += take;
                pos_ += take;
                continue;
            }
            const std::size_t rest = out.size() - done;
            // A remainder at least as large as the buffer is read straight into the output. The
            // buffer stays valid because its contents are tied to buf_pos_, not to the current
            // position.
            if (rest >= buf_.size()) {
                auto got = pread_full(fd_, out.subspan(done), pos_);
                if (!got) return fail(got.error());
                if (*got < rest) return false;
                pos_ += rest;
                return true;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), limit_ - pos_));
            auto got = pread_full(fd_, std::span(buf_.data(), want), pos_);
            if (!got) return fail(got.error());
            // The file is shorter than the limit promised; without this check the loop would never
            // end.
            if (*got == 0) return false;
            buf_pos_ = pos_;
            buf_len_ = *got;
        }
        return true;
    }
    // The next n bytes: a view into the buffer when they fit in it, else read into
    // `scratch`; nullopt when fewer are left. The view lasts until the next read.
    Result<std::optional<ByteSpan>, Error> next(std::size_t n, Bytes& scratch) {
        if (n > buf_.size()) {
            scratch.resize(n);
            auto got = read(scratch);
            if (!got) return fail(got.error());
            return *got ? std::optional<ByteSpan>(scratch) : std::nullopt;
        }
        if (pos_ > limit_ || limit_ - pos_ < n) return std::optional<ByteSpan>{};
        // A view must be contiguous, so a range that crosses the buffer's end is loaded again from
        // its start. If the buffer covers offsets 4 to 262,148, a 100-byte filter at 262,100
        // causes a reload from 262,100.
        if (pos_ < buf_pos_ || pos_ + n > buf_pos_ + buf_len_) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), limit_ - pos_));
            auto got = pread_full(fd_, std::span(buf_.data(), want), pos_);
            if (!got) return fail(got.error());
            buf_pos_ = pos_;
            buf_len_ = *got;
            // The file ended early. A length of zero passes and gives an empty view, not nullopt.
            if (buf_len_ < n) return std::optional<ByteSpan>{};
        }
        const ByteSpan view(buf_.data() + (pos_ - buf_pos_), n);
        pos_ += n;
        return std::optional<ByteSpan>(view);
    }
    // Reads nothing and checks nothing; the next read notices a position past the limit.
    void skip(std::uint64_t n) { pos_ += n; }

private:
    const UniqueFd& fd_;
    std::uint64_t pos_;
    std::uint64_t limit_;
    // Smaller than the longest permitted filter, which is why next() needs a scratch buffer.
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(256 * 1024);
    std::uint64_t buf_pos_ = 0;
    std::size_t buf_len_ = 0;
};

struct RecordHeader {
    std::uint32_t height = 0;
    std::uint32_t len = 0;
};

// The next record's header; nullopt at the end (or a partial header).
Result<std::optional<RecordHeader>, Error> read_header(BufferedReader& r) {
    std::array<std::uint8_t, kRecordHeaderLen> b;
    auto got = r.read(b);
    if (!got) return fail(got.error());
    if (!*got) return std::optional<RecordHeader>{};
    return std::optional<RecordHeader>{RecordHeader{le32(b.data()), le32(b.data() + 4)}};
}

Result<std::uint32_t, Error> read_height(const UniqueFd& data) {
    std::array<std::uint8_t, 4> b;
    auto got = pread_full(data, b, 0);
    if (!got) return fail(got.error());
    // Fewer than four bytes are there, as in a file that has just been created.
    if (*got < b.size()) return fail(Error::eof());
    return le32(b.data());
}

Result<void, Error> write_height(const UniqueFd& data, std::uint32_t height) {
    std::array<std::uint8_t, 4> b;
    put_le32(b.data(), height);
    return pwrite_full(data, b, 0);
}

// The cap bounds the memory used whatever the file's size, and an incomplete entry at the end is
// ignored.
Result<std::vector<std::uint64_t>, Error> read_index(const UniqueFd& index, std::uint64_t max_entries) {
    auto size = file_size(index);
    if (!size) return fail(size.error());
    const std::uint64_t count = std::min(*size / 8, max_entries);
    Bytes raw(static_cast<std::size_t>(count * 8));
    auto got = pread_full(index, raw, 0);
    if (!got) return fail(got.error());
    std::vector<std::uint64_t> entries(*got / 8);
    for (std::size_t k = 0; k < entries.size(); ++k) entries[k] = le64(raw.data() + 8 * k);
    return entries;
}

// Truncating afterwards removes old entries beyond the new last one.
Result<void, Error> write_index(const UniqueFd& index, const std::vector<std::uint64_t>& entries) {
    Bytes raw(entries.size() * 8);
    for (std::size_t k = 0; k < entries.size(); ++k) put_le64(raw.data() + 8 * k, entries[k]);
    TVX_TRY_VOID(pwrite_full(index, raw, 0));
    return truncate_to(index, raw.size());
}

// Heights whose record offset goes into the index. Entry 0 stays at the first record, where
// every scan below height 1000 must begin, even when height 0 is stored again later.
bool indexed(std::uint32_t height) { return height != 0 && height % kIndexInterval == 0; }

// Whether a whole record of `height` starts at `offset` of a file of `size` bytes.
Result<bool, Error> whole_record_at(const UniqueFd& data, std::uint64_t offset, std::uint64_t size,
                                    std::uint32_t height) {
    // This also refuses 0, the mark for an unknown offset.
    if (offset < kFirstRecordOffset || offset >= size) return false;
    std::array<std::uint8_t, kRecordHeaderLen> b;
    auto got = pread_full(data, b, offset);
    if (!got) return fail(got.error());
    // Comparing the height too guards against an entry that points at other bytes which merely
    // look like a length that fits.
    const std::uint32_t len = le32(b.data() + 4);
    return *got == b.size() && le32(b.data()) == height && len <= kMaxFilterLen &&
           offset + kRecordHeaderLen + len <= size;
}

}  // namespace

std::string to_string(const IterableFilterStoreError& e) {
    switch (e.kind) {
        case IterableFilterStoreError::Kind::Io:
            return "IterableFilterStore I/O Error: Os { code: " + std::to_string(e.io.value()) + ", message: \"" +
                   e.io.message() + "\" }";
        case IterableFilterStoreError::Kind::Eof: return "The IterableFilterStore reached EOF";
        case IterableFilterStoreError::Kind::PoisonedLock: return "The lock is poisoned";
        case IterableFilterStoreError::Kind::OversizedBlockFilter: return "The filter is too large";
    }
    return "IterableFilterStore error";
}

std::string debug(const IterableFilterStoreError& e) {
    switch (e.kind) {
        case IterableFilterStoreError::Kind::Io:
            return "Io(Os { code: " + std::to_string(e.io.value()) + ", message: \"" + e.io.message() + "\" })";
        case IterableFilterStoreError::Kind::Eof: return "Eof";
        case IterableFilterStoreError::Kind::PoisonedLock: return "PoisonedLock";
        case IterableFilterStoreError::Kind::OversizedBlockFilter: return "OversizedBlockFilter";
    }
    return "IterableFilterStoreError";
}

// Lives on the heap because a mutex cannot be moved, while the store itself can. The mutex guards
// both files and the end offset.
struct FlatFiltersStore::Inner {
    std::mutex mutex;
    std::filesystem::path path;
    UniqueFd data;
    UniqueFd index;
    std::uint64_t end = kFirstRecordOffset;  // where the next record goes
};

// These members are defined here because unique_ptr needs the complete Inner type to destroy it.
FlatFiltersStore::FlatFiltersStore(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
FlatFiltersStore::FlatFiltersStore(FlatFiltersStore&&) noexcept = default;
FlatFiltersStore& FlatFiltersStore::operator=(FlatFiltersStore&&) noexcept = default;
FlatFiltersStore::~FlatFiltersStore() = default;

std::filesystem::path FlatFiltersStore::index_path(const std::filesystem::path& file) {
    return std::filesystem::path(file.string() + "-index-v2");
}

// The order matters: the index is checked against the data, the scan fixes the true end, both
// files are brought in line with it, and only then is the stored height corrected.
Result<FlatFiltersStore, IterableFilterStoreError> FlatFiltersStore::open(const std::filesystem::path& file) {
    auto inner = std::make_unique<Inner>();
    inner->path = file;
    auto data = open_rw(file);
    if (!data) return fail(data.error());
    inner->data = std::move(*data);
    auto index = open_rw(index_path(file));
    if (!index) return fail(index.error());
    inner->index = std::move(*index);
    auto data_size = file_size(inner->data);
    if (!data_size) return fail(data_size.error());

    auto old_entries = read_index(inner->index, kMaxIndexEntries);
    if (!old_entries) return fail(old_entries.error());
    // The entries are repaired in a copy, so that the original can show later what was lost.
    std::vector<std::uint64_t> entries = *old_entries;
    if (entries.empty()) entries.push_back(0);
    entries[0] = kFirstRecordOffset;

    // Resume from the last indexed record that is whole; an empty index scans everything.
    std::size_t checkpoint = 0;
    // Goes backwards, so a sound store stops at its newest entry and only the records from there
    // on are scanned. If no entry holds, entry 0 makes the scan start at the first record.
    for (std::size_t k = entries.size() - 1; k > 0; --k) {
        auto whole = whole_record_at(inner->data, entries[k], *data_size, static_cast<std::uint32_t>(k * kIndexInterval));
        if (!whole) return fail(whole.error());
        if (*whole) {
            checkpoint = k;
            break;
        }
    }
    // Later entries failed the check; the scan below adds them again if their records turn up.
    entries.resize(checkpoint + 1);

    BufferedReader reader(inner->data, entries[checkpoint], *data_size);
    std::uint64_t end = entries[checkpoint];
    std::optional<std::uint32_t> last_height;
    for (;;) {
        auto header = read_header(reader);
        if (!header) return fail(header.error());
        // A header was read, so at least 8 bytes follow end and the subtraction cannot wrap. In a
        // 1000-byte file with end at 900, a length of 150 exceeds the 92 bytes left, so the scan
        // stops and the file is later cut at 900.
        if (!*header || (*header)->len > kMaxFilterLen || *data_size - end - kRecordHeaderLen < (*header)->len) break;
        const RecordHeader h = **header;
        if (indexed(h.height)) {
            const std::size_t k = h.height / kIndexInterval;
            // Heights may leave gaps: meeting 3000 when only entry 0 exists makes four entries,
            // with 1 and 2 marked unknown. If a height is stored twice, the later record wins.
            if (k >= entries.size()) entries.resize(k + 1, 0);
            entries[k] = end;
        }
        reader.skip(h.len);
        end += kRecordHeaderLen + h.len;
        last_height = h.height;
    }
    // Entries of records that no longer exist are dropped.
    for (std::size_t k = 1; k < entries.size(); ++k)
        if (entries[k] >= end) entries[k] = 0;
    while (entries.size() > 1 && entries.back() == 0) entries.pop_back();
    // A dropped entry, like a cut tail, means a record was lost.
    bool lost = *data_size > end;
    // Entries that were zero named no record and are ignored. An entry that vanished or now holds
    // another offset counts as a loss.
    for (std::size_t k = 1; k < old_entries->size(); ++k)
        if ((*old_entries)[k] != 0 && (k >= entries.size() || entries[k] != (*old_entries)[k])) lost = true;
    // The index is rewritten only if it changed, and before the data is cut, so its entries all
    // lie below the new end.
    if (entries != *old_entries) TVX_TRY_VOID(write_index(inner->index, entries));
    if (*data_size > end) TVX_TRY_VOID(truncate_to(inner->data, end));
    inner->end = end;

    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(file.string() + "-index"), ignored);

    // A new file gets height 0, which also fills the four bytes before the first record. If
    // records were lost, a stored height of 5000 with 4999 as the last whole record goes back to
    // 4999; a stored height already at or below it stays.
    auto height = read_height(inner->data);
    if (!height) {
        TVX_TRY_VOID(write_height(inner->data, 0));
    } else if (lost && *height > last_height.value_or(0)) {
        // The lost filter may have been counted as stored already; it must be fetched again.
        TVX_TRY_VOID(write_height(inner->data, last_height.value_or(0)));
    }
    return FlatFiltersStore(std::move(inner));
}

Result<std::uint32_t, IterableFilterStoreError> FlatFiltersStore::get_height() const {
    std::lock_guard lock(inner_->mutex);
    return read_height(inner_->data);
}

Result<void, IterableFilterStoreError> FlatFiltersStore::set_height(std::uint32_t height) const {
    std::lock_guard lock(inner_->mutex);
    return write_height(inner_->data, height);
}

Result<void, IterableFilterStoreError> FlatFiltersStore::put_filter(ByteSpan filter, std::uint32_t height) const {
    // Refused before anything is written, because open() would take a longer record for a damaged
    // tail and cut it off.
    if (filter.size() > kMaxFilterLen) return fail(Error::oversized());
    std::lock_guard lock(inner_->mutex);
    // Header and filter are joined in one buffer, so the record goes out as a single sequential
    // write.
    Bytes record(kRecordHeaderLen + filter.size());
    put_le32(record.data(), height);
    put_le32(record.data() + 4, static_cast<std::uint32_t>(filter.size()));
    std::copy(filter.begin(), filter.end(), record.begin() + kRecordHeaderLen);
    const std::uint64_t offset = inner_->end;
    // A failed write leaves `end` in place, so the next record overwrites what it left.
    TVX_TRY_VOID(pwrite_full(inner_->data, record, offset));
    inner_->end += record.size();
    // Height 3000 writes entry 3 at byte 24 of the index. If the file was shorter, the skipped
    // bytes read as zeros, which mean unknown.
    if (indexed(height)) {
        std::array<std::uint8_t, 8> entry;
        put_le64(entry.data(), offset);
        TVX_TRY_VOID(pwrite_full(inner_->index, entry, std::uint64_t{height / kIndexInterval} * 8));
    }
    return {};
}

// The lock is held throughout, so a long scan delays writers, and the visitor must not call back
// into this store: the mutex is not recursive.
Result<void, IterableFilterStoreError> FlatFiltersStore::for_each_filter(std::uint32_t start,
                                                                         std::optional<std::uint32_t> end,
                                                                         const Visitor& visit) const {
    std::lock_guard lock(inner_->mutex);
    // Only entries at or below the start are read; a start of 2500 needs entries 0, 1 and 2.
    auto entries = read_index(inner_->index, std::uint64_t{start / kIndexInterval} + 1);
    if (!entries) return fail(entries.error());
    std::uint64_t from = kFirstRecordOffset;
    // Takes the nearest usable entry. If entry 2 is unknown the scan begins at entry 1, which
    // costs more skipping but misses nothing that entry 2 would have reached.
    for (std::size_t k = entries->size(); k-- > 0;) {
        const std::uint64_t e = (*entries)[k];
        if (e >= kFirstRecordOffset && e < inner_->end) {
            from = e;
            break;
        }
    }

    // Stopping at the remembered end keeps the remains of a failed append from being read as a
    // record.
    BufferedReader reader(inner_->data, from, inner_->end);
    Bytes scratch;  // for filters larger than the reader's buffer
    for (;;) {
        auto header = read_header(reader);
        if (!header) return fail(header.error());
        if (!*header) return {};
        const RecordHeader h = **header;
        // Checked before the skip as well, since a bad length would send the reader to an
        // arbitrary position.
        if (h.len > kMaxFilterLen) return fail(Error::oversized());
        // Skipped records are not compared with the end, so one stored out of order below start
        // does not stop the scan.
        if (h.height < start) {
            reader.skip(h.len);
            continue;
        }
        auto got = reader.next(h.len, scratch);
        if (!got) return fail(got.error());
        if (!*got) return {};
        // The bytes lie in the reader's buffer or in scratch, and the next round may overwrite
        // either.
        visit(h.height, **got);
        // Tested after the visit, so the end is inclusive. With end 2000, record 2000 is visited;
        // if it is absent and 2001 comes next, 2001 is visited before the scan stops.
        if (end && h.height >= *end) return {};
    }
}

}  // namespace tarvenix::compact_filters
