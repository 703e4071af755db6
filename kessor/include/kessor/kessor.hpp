// SwiftSync hints file: for every block up to a stop height, the positions of the block's
// outputs that are still unspent at that height, each height's list Elias-Fano coded.
//
// File layout (little-endian): magic "UTXO", version byte 0, stop height H (u32), then one
// list per height 1..H. A list is a compact-size count n; when n > 0 a compact-size upper
// bound m of the positions, ceil(n * w / 8) bytes of low bits and ceil((n + (m >> w)) / 8)
// bytes of unary high parts, with w = floor(log2(floor((m + 1) / n))).
//
// Everything in the file is untrusted: sizes are computed in 64 bits and checked against the
// bytes left before anything is allocated, and every list is checked at read time so that
// decoding it later cannot fail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::kessor {

inline constexpr std::uint32_t kHintsMagic = 0x4f585455;  // "UTXO" read as little-endian
inline constexpr std::uint8_t kHintsVersion = 0;

struct HintsError {
    enum class Kind { Io, WrongMagic, UnsupportedVersion, InvalidData };

    Kind kind = Kind::Io;
    std::uint32_t value = 0;  // the magic read, or the version byte
    std::string detail;       // the I/O failure, or the invalid-data text

    static HintsError io(std::string what) { return {Kind::Io, 0, std::move(what)}; }
    static HintsError wrong_magic(std::uint32_t magic) { return {Kind::WrongMagic, magic, {}}; }
    static HintsError unsupported_version(std::uint8_t v) { return {Kind::UnsupportedVersion, v, {}}; }
    static HintsError invalid_data(std::string text) { return {Kind::InvalidData, 0, std::move(text)}; }

    friend bool operator==(const HintsError&, const HintsError&) = default;
};

// The texts of the invalid-data failures.
inline constexpr const char* kLargeOffset = "unexpected large offset";
inline constexpr const char* kInvalidParameters = "invalid Elias-Fano parameters";
inline constexpr const char* kInconsistentHighBits = "inconsistent Elias-Fano high bits";

std::string to_string(const HintsError& e);
// "Io(\"...\")", "WrongMagic(1234)", "UnsupportedVersion(1)", "InvalidData(\"...\")".
std::string debug(const HintsError& e);

// Bytes of a hints file as they are read: sequential, with the count of bytes left known so
// that sizes can be checked before allocating.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` entirely or fails with an I/O error (an early end counts as one).
    virtual Result<void, HintsError> read(std::span<std::uint8_t> out) = 0;
    virtual std::uint64_t remaining() const = 0;
};

class SpanSource final : public ByteSource {
public:
    explicit SpanSource(ByteSpan bytes) : bytes_(bytes) {}
    Result<void, HintsError> read(std::span<std::uint8_t> out) override;
    std::uint64_t remaining() const override { return bytes_.size() - pos_; }

private:
    ByteSpan bytes_;
    std::size_t pos_ = 0;
};

class FileSource final : public ByteSource {
public:
    static Result<FileSource, HintsError> open(const std::filesystem::path& path);
    Result<void, HintsError> read(std::span<std::uint8_t> out) override;
    std::uint64_t remaining() const override { return size_ - pos_; }

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    FileSource(std::unique_ptr<std::FILE, Closer> file, std::uint64_t size)
        : file_(std::move(file)), size_(size) {}
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

// One byte b: below 253 the value; 253 and 254 announce a 2- and 4-byte value; 255 is
// refused. Short encodings of small values are accepted.
Result<std::uint32_t, HintsError> read_compact_size(ByteSource& in);

// One height's list, checked when built: m + 1 >= n, both bit strings of exactly the
// lengths n and m imply, exactly n one bits in the high string, and a largest position that
// fits in 32 bits.
class EliasFano {
public:
    EliasFano() = default;  // the empty list
    static Result<EliasFano, HintsError> from_parts(Bytes low_bits, Bytes high_bits, std::uint32_t n,
                                                    std::uint32_t m);

    // Low bits per position: floor(log2(floor((m + 1) / n))), 0 for an empty list.
    static unsigned low_width(std::uint32_t n, std::uint32_t m);
    static std::uint64_t low_bytes_len(std::uint32_t n, std::uint32_t m);
    static std::uint64_t high_bytes_len(std::uint32_t n, std::uint32_t m);

    const Bytes& low_bits() const { return low_bits_; }
    const Bytes& high_bits() const { return high_bits_; }
    std::uint32_t n() const { return n_; }
    std::uint32_t m() const { return m_; }

    // The n positions, in non-decreasing order.
    std::vector<std::uint32_t> decompress() const;

    friend bool operator==(const EliasFano&, const EliasFano&) = default;

private:
    Bytes low_bits_;
    Bytes high_bits_;
    std::uint32_t n_ = 0;
    std::uint32_t m_ = 0;
};

struct Hints {
    std::uint32_t stop_height = 0;
    std::map<std::uint32_t, EliasFano> lists;  // heights 1..stop_height
};

// Reads one list (count, bound and both bit strings).
Result<EliasFano, HintsError> read_elias_fano(ByteSource& in);
// Reads a whole hints file; bytes after the last list are not read.
Result<Hints, HintsError> read_hints(ByteSource& in);
Result<Hints, HintsError> read_hints_file(const std::filesystem::path& path);

// The hints file's name for a network's display name ("bitcoin", "testnet", ...).
std::string hints_file_name(std::string_view network_name);

}  // namespace tarvenix::kessor
