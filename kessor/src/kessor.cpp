/*
 * Decodes a hints file into one Elias-Fano list of non-decreasing 32-bit positions per height.
 * Bytes come through a ByteSource, backed by memory or by an open file, whose read cursor is the
 * only state the parsing steps share, so they must run in file order: header, then each list's
 * count, bound, low bits and high bits. Lengths are derived from count and bound and compared with
 * what the source has left before memory is reserved. Lists stay compressed until decompress() is
 * called, and failures travel back as HintsError values.
 */
#include "kessor/kessor.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>

namespace tarvenix::kessor {

namespace {

constexpr const char* kEarlyEnd = "unexpected end of file";

// Folds from the last byte down, so the first byte ends up least significant: 78 56 34 12 gives
// 0x12345678. An empty span gives 0, and more than eight bytes would push the top ones out.
std::uint64_t read_le(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
    return v;
}

// `width` bits from `first_bit` on, least significant first; bit j of the string is bit
// j % 8 of byte j / 8.
std::uint64_t low_part(const Bytes& bits, std::uint64_t first_bit, unsigned width) {
    std::uint64_t v = 0;
    unsigned got = 0;
    // Each turn takes what is left of the current byte, so a value may straddle bytes. A width of
    // 0 never touches `bits`, which may then be empty.
    while (got < width) {
        const std::uint64_t at = first_bit + got;
        const unsigned shift = static_cast<unsigned>(at % 8);
        const unsigned take = std::min(width - got, 8 - shift);
        const std::uint64_t chunk = (bits[at / 8] >> shift) & ((1u << take) - 1);
        v |= chunk << got;
        got += take;
    }
    return v;
}

}  // namespace

std::string to_string(const HintsError& e) {
    switch (e.kind) {
        case HintsError::Kind::Io: return "hints file I/O error: " + e.detail;
        case HintsError::Kind::WrongMagic: return "hints file has a wrong magic: " + std::to_string(e.value);
        case HintsError::Kind::UnsupportedVersion:
            return "hints file version " + std::to_string(e.value) + " is not supported";
        case HintsError::Kind::InvalidData: return "invalid hints file: " + e.detail;
    }
    // Reached only if kind holds none of the values handled above.
    return "hints file error";
}

// The detail goes between the quotes unescaped, and numbers are printed in decimal.
std::string debug(const HintsError& e) {
    switch (e.kind) {
        case HintsError::Kind::Io: return "Io(\"" + e.detail + "\")";
        case HintsError::Kind::WrongMagic: return "WrongMagic(" + std::to_string(e.value) + ")";
        case HintsError::Kind::UnsupportedVersion: return "UnsupportedVersion(" + std::to_string(e.value) + ")";
        case HintsError::Kind::InvalidData: return "InvalidData(\"" + e.detail + "\")";
    }
    return "HintsError";
}

Result<void, HintsError> SpanSource::read(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (out.size() > remaining()) {
        // A short read copies nothing but uses up the source, so a later non-empty read fails as
        // well.
        pos_ = bytes_.size();
        return fail(HintsError::io(kEarlyEnd));
    }
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
}

Result<FileSource, HintsError> FileSource::open(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(HintsError::io("cannot open " + path.string() + ": " + std::strerror(errno)));
    struct stat st {};
    if (::fstat(fileno(file.get()), &st) != 0)
        return fail(HintsError::io("cannot stat " + path.string() + ": " + std::strerror(errno)));
    // st_size is a dependable byte count only for regular files, and the list reader relies on
    // that size to refuse oversized lengths.
    if (!S_ISREG(st.st_mode)) return fail(HintsError::io(path.string() + " is not a regular file"));
    return FileSource(std::move(file), static_cast<std::uint64_t>(st.st_size));
}

Result<void, HintsError> FileSource::read(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_.get());
    pos_ += got;
    if (got == out.size()) return {};
    // fread reports a device error and the end of the file alike as a short count; ferror tells
    // them apart.
    if (std::ferror(file_.get())) return fail(HintsError::io(std::strerror(errno)));
    return fail(HintsError::io(kEarlyEnd));
}

// A first byte below 253 is the value itself, 253 announces two more bytes and 254 four. `first`
// is copied out because the second read reuses the buffer.
Result<std::uint32_t, HintsError> read_compact_size(ByteSource& in) {
    std::uint8_t buf[4];
    TVX_TRY_VOID(in.read(std::span(buf, 1)));
    const std::uint8_t first = buf[0];
    if (first < 253) return std::uint32_t{first};
    if (first == 255) return fail(HintsError::invalid_data(kLargeOffset));
    const std::size_t len = first == 253 ? 2 : 4;
    TVX_TRY_VOID(in.read(std::span(buf, len)));
    return static_cast<std::uint32_t>(read_le(std::span(buf, len)));
}

// Computes floor(log2((m + 1) / n)), the number of bits of each position stored verbatim. For n =
// 3, m = 10 the ratio is 11 / 3 = 3, so w = 1. The sum is done in 64 bits because m + 1 can be
// 2^32, which makes w = 32 for n = 1.
unsigned EliasFano::low_width(std::uint32_t n, std::uint32_t m) {
    if (n == 0) return 0;
    const std::uint64_t ratio = (std::uint64_t{m} + 1) / n;
    return ratio == 0 ? 0 : static_cast<unsigned>(std::bit_width(ratio) - 1);
}

std::uint64_t EliasFano::low_bytes_len(std::uint32_t n, std::uint32_t m) {
    return (std::uint64_t{n} * low_width(n, m) + 7) / 8;
}

// The i-th position sets bit (p >> w) + i, so the highest index a position up to m can need is (m
// >> w) + n - 1. For n = 3, m = 10 that is bit 7, and (3 + 5 + 7) / 8 gives one byte.
std::uint64_t EliasFano::high_bytes_len(std::uint32_t n, std::uint32_t m) {
    return (std::uint64_t{n} + (std::uint64_t{m} >> low_width(n, m)) + 7) / 8;
}

Result<EliasFano, HintsError> EliasFano::from_parts(Bytes low_bits, Bytes high_bits, std::uint32_t n,
                                                    std::uint32_t m) {
    if (n == 0) {
        if (!low_bits.empty() || !high_bits.empty()) return fail(HintsError::invalid_data(kInvalidParameters));
        return EliasFano{};
    }
    // The exact sizes are what keep the later low_part calls inside the array, so this has to come
    // before any bit is read.
    if (std::uint64_t{m} + 1 < n || low_bits.size() != low_bytes_len(n, m) ||
        high_bits.size() != high_bytes_len(n, m))
        return fail(HintsError::invalid_data(kInvalidParameters));

    std::uint64_t ones = 0;
    for (std::uint8_t b : high_bits) ones += static_cast<unsigned>(std::popcount(b));
    // Every one bit stands for one position. With exactly n of them, last_one is at least n - 1
    // and the subtraction below cannot wrap.
    if (ones != n) return fail(HintsError::invalid_data(kInconsistentHighBits));

    // Positions never decrease, so the last one is the largest; it must fit in 32 bits.
    std::size_t last_byte = high_bits.size() - 1;
    while (high_bits[last_byte] == 0) --last_byte;  // n > 0 one bits exist
    // For 0x8a the top one is bit 7; less the two ones before it, the high part is 5. With w = 1
    // and a low bit of 0 the last position is 5 * 2 + 0 = 10.
    const std::uint64_t last_one = last_byte * 8 + (std::bit_width(high_bits[last_byte]) - 1u);
    const unsigned w = low_width(n, m);
    const std::uint64_t high = last_one - (n - 1);
    const std::uint64_t last = (high << w) | low_part(low_bits, std::uint64_t{n - 1} * w, w);
    if (last > std::numeric_limits<std::uint32_t>::max())
        return fail(HintsError::invalid_data(kInconsistentHighBits));

    EliasFano ef;
    ef.low_bits_ = std::move(low_bits);
    ef.high_bits_ = std::move(high_bits);
    ef.n_ = n;
    ef.m_ = m;
    return ef;
}

std::vector<std::uint32_t> EliasFano::decompress() const {
    std::vector<std::uint32_t> out;
    out.reserve(n_);
    const unsigned w = low_width(n_, m_);
    std::uint64_t low_bit = 0;
    for (std::size_t byte = 0; byte < high_bits_.size() && out.size() < n_; ++byte) {
        unsigned bits = high_bits_[byte];
        while (bits != 0) {
            const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
            bits &= bits - 1;
            // A one's index less the number of ones before it is the high part: bits 1, 3 and 7 of
            // 0x8a give 1, 2 and 5. out.size() is that number, so it must be read before the push.
            const std::uint64_t high = byte * 8 + b - out.size();
            out.push_back(static_cast<std::uint32_t>((high << w) | low_part(low_bits_, low_bit, w)));
            low_bit += w;
        }
    }
    return out;
}

Result<EliasFano, HintsError> read_elias_fano(ByteSource& in) {
    const auto n = read_compact_size(in);
    if (!n) return fail(n.error());
    // An empty list is the single count byte; no bound follows it.
    if (*n == 0) return EliasFano{};
    const auto m = read_compact_size(in);
    if (!m) return fail(m.error());
    if (std::uint64_t{*m} + 1 < *n) return fail(HintsError::invalid_data(kInvalidParameters));

    const std::uint64_t low_len = EliasFano::low_bytes_len(*n, *m);
    const std::uint64_t high_len = EliasFano::high_bytes_len(*n, *m);
    // Both lengths are below 2^38, so the sum cannot wrap.
    if (low_len + high_len > in.remaining()) return fail(HintsError::invalid_data(kInvalidParameters));
    Bytes low(static_cast<std::size_t>(low_len));
    Bytes high(static_cast<std::size_t>(high_len));
    TVX_TRY_VOID(in.read(low));
    TVX_TRY_VOID(in.read(high));
    return EliasFano::from_parts(std::move(low), std::move(high), *n, *m);
}

Result<Hints, HintsError> read_hints(ByteSource& in) {
    std::uint8_t header[9];
    TVX_TRY_VOID(in.read(std::span(header, 4)));
    const auto magic = static_cast<std::uint32_t>(read_le(std::span(header, 4)));
    // Checked before more is read, so a file with a foreign start reports its magic even if it is
    // too short for a full header.
    if (magic != kHintsMagic) return fail(HintsError::wrong_magic(magic));
    TVX_TRY_VOID(in.read(std::span(header + 4, 1)));
    if (header[4] != kHintsVersion) return fail(HintsError::unsupported_version(header[4]));
    TVX_TRY_VOID(in.read(std::span(header + 5, 4)));

    Hints hints;
    hints.stop_height = static_cast<std::uint32_t>(read_le(std::span(header + 5, 4)));
    // The counter is 64-bit because a 32-bit one would wrap at a stop height of 2^32 - 1 and never
    // end. Nothing is reserved for the announced height: every list costs at least one byte, so a
    // false height runs out of input.
    for (std::uint64_t h = 1; h <= hints.stop_height; ++h) {
        auto list = read_elias_fano(in);
        if (!list) return fail(std::move(list.error()));
        hints.lists.emplace_hint(hints.lists.end(), static_cast<std::uint32_t>(h), std::move(*list));
    }
    return hints;
}

Result<Hints, HintsError> read_hints_file(const std::filesystem::path& path) {
    auto source = FileSource::open(path);
    if (!source) return fail(std::move(source.error()));
    return read_hints(*source);
}

std::string hints_file_name(std::string_view network_name) {
    return std::string(network_name) + ".hints";
}

}  // namespace tarvenix::kessor
