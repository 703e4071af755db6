/*
 * Decodes a Config from its byte form and encodes a start error into the same form. Reader keeps
 * one position in the input and has a read() overload for each kind of value; the compound
 * overloads call the simpler ones, and all of them end in take(), which checks bounds and moves
 * the position. Numbers are big-endian, and strings and lists start with a signed 32-bit length.
 * read_config() runs the Reader over the whole input and insists that nothing is left over.
 */
#include "binding/records.hpp"

#include <bit>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/utf8.hpp"

namespace tarvenix::binding {
namespace {

template <class T>
using Read = Result<T, std::string>;

// Reads the byte form field by field. Every read checks its length before it touches a byte,
// and a list grows item by item, so a declared count never allocates ahead of its bytes.
class Reader {
public:
    explicit Reader(ByteSpan bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - at_; }

    // Accepts 0 and 1 only; any other byte is an error rather than true.
    Read<void> read(bool& out) {
        TVX_TRY(byte, take(1));
        if (byte[0] > 1) return fail(std::string("unexpected byte for Boolean"));
        out = byte[0] == 1;
        return {};
    }

    // Collects sizeof(T) bytes, most significant first, in the unsigned twin of T, so that the
    // shifts never work on a negative number. The bit_cast then restores the sign: FF FF FF FE
    // becomes 0xFFFFFFFE and, as a 32-bit signed number, -2.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Read<void> read(T& out) {
        TVX_TRY(raw, take(sizeof(T)));
        std::make_unsigned_t<T> value = 0;
        for (std::uint8_t b : raw) value = static_cast<std::make_unsigned_t<T>>((value << 8) | b);
        out = std::bit_cast<T>(value);
        return {};
    }

    Read<void> read(std::string& out) {
        TVX_TRY(len, length());
        TVX_TRY(raw, take(len));
        const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
        // The check runs on a view of the input before anything is copied, so `out` keeps its old
        // content when the text is not valid UTF-8.
        if (const auto bad = check_utf8(text)) return fail(bad->to_string());
        out.assign(text);
        return {};
    }

    // One tag byte, 0 for absent or 1 for present, with the value following only after 1. The
    // value is read into a local first, so a failure halfway leaves `out` as it was.
    template <class T>
    Read<void> read(std::optional<T>& out) {
        TVX_TRY(tag, take(1));
        if (tag[0] == 0) {
            out.reset();
            return {};
        }
        if (tag[0] != 1) return fail(std::string("unexpected tag byte for Option"));
        T value{};
        TVX_TRY_VOID(read(value));
        out = std::move(value);
        return {};
    }

    template <class T>
    Read<void> read(std::vector<T>& out) {
        TVX_TRY(count, length());
        // Old items are dropped before the first read. If a later item fails, `out` holds the
        // items read so far, and the caller has to discard it.
        out.clear();
        for (std::size_t i = 0; i < count; ++i) {
            T item{};
            TVX_TRY_VOID(read(item));
            out.push_back(std::move(item));
        }
        return {};
    }

    Read<void> read(Network& out) {
        std::int32_t number = 0;
        TVX_TRY_VOID(read(number));
        // The range test must come before the cast, which would accept any number. The limits
        // follow the five rows of kNetworkMembers.
        if (number < 1 || number > 5) return fail("Invalid Network enum value: " + std::to_string(number));
        out = static_cast<Network>(number);
        return {};
    }

    Read<void> read(AssumeValidArg& out) {
        std::int32_t number = 0;
        TVX_TRY_VOID(read(number));
        if (number < 1 || number > 3) return fail("Invalid AssumeValidArg enum value: " + std::to_string(number));
        out.kind = static_cast<AssumeValidArg::Kind>(number);
        // Clears a hash left from earlier use, since the other kinds bring no string to overwrite
        // it.
        out.block_hash.clear();
        if (out.kind == AssumeValidArg::Kind::UserInput) TVX_TRY_VOID(read(out.block_hash));
        return {};
    }

    Read<void> read(AssumeUtreexoValue& out) {
        TVX_TRY_VOID(read(out.block_hash));
        TVX_TRY_VOID(read(out.height));
        TVX_TRY_VOID(read(out.roots));
        return read(out.leaves);
    }

    // The input has no names or tags for its fields, so this order is the format and must equal
    // that of kConfigFields in metadata.cpp. Two swapped lines of the same type would still
    // decode, but into the wrong fields.
    Read<void> read(Config& c) {
        TVX_TRY_VOID(read(c.datadir));
        TVX_TRY_VOID(read(c.network));
        TVX_TRY_VOID(read(c.disable_dns_seeds));
        TVX_TRY_VOID(read(c.assume_valid));
        TVX_TRY_VOID(read(c.wallet_xpub));
        TVX_TRY_VOID(read(c.wallet_descriptor));
        TVX_TRY_VOID(read(c.config_file));
        TVX_TRY_VOID(read(c.proxy));
        TVX_TRY_VOID(read(c.cfilters));
        TVX_TRY_VOID(read(c.filters_start_height));
        TVX_TRY_VOID(read(c.zmq_address));
        TVX_TRY_VOID(read(c.connect));
        TVX_TRY_VOID(read(c.json_rpc_address));
        TVX_TRY_VOID(read(c.log_to_stdout));
        TVX_TRY_VOID(read(c.log_to_file));
        TVX_TRY_VOID(read(c.assume_utreexo));
        TVX_TRY_VOID(read(c.debug));
        TVX_TRY_VOID(read(c.user_agent));
        TVX_TRY_VOID(read(c.assumeutreexo_value));
        TVX_TRY_VOID(read(c.electrum_address));
        TVX_TRY_VOID(read(c.enable_electrum_tls));
        TVX_TRY_VOID(read(c.electrum_address_tls));
        TVX_TRY_VOID(read(c.tls_key_path));
        TVX_TRY_VOID(read(c.tls_cert_path));
        TVX_TRY_VOID(read(c.generate_cert));
        TVX_TRY_VOID(read(c.allow_v1_fallback));
        return read(c.backfill);
    }

private:
    Read<ByteSpan> take(std::size_t n) {
        // Comparing with remaining() avoids computing at_ + n, which could wrap around for a huge
        // n. On failure the position does not move.
        if (remaining() < n)
            return fail("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " +
                        std::to_string(n) + ")");
        const ByteSpan out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }

    // A string length or list count: a signed 32-bit number that must not be negative.
    Read<std::size_t> length() {
        std::int32_t n = 0;
        TVX_TRY_VOID(read(n));
        // Must come before the cast: -1 would turn into the largest size_t.
        if (n < 0) return fail(std::string("out of range integral type conversion attempted"));
        return static_cast<std::size_t>(n);
    }

    ByteSpan bytes_;
    // Never exceeds bytes_.size(), because take() advances it only after its check; remaining()
    // relies on this to avoid wrapping below zero.
    std::size_t at_ = 0;
};

// Mirrors the big-endian integer read: 258 is written as 00 00 01 02. The cast keeps just the low
// byte of each shifted value.
void put_i32(Bytes& out, std::int32_t value) {
    const auto u = std::bit_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

}  // namespace

Result<Config, std::string> read_config(ByteSpan bytes) {
    Reader reader(bytes);
    Config config;
    TVX_TRY_VOID(reader.read(config));
    // Leftover bytes mean that the sender and this reader disagree about the layout, so the
    // decoded Config is not returned.
    if (reader.remaining() != 0)
        return fail("junk data left in buffer after lifting (count: " + std::to_string(reader.remaining()) + ")");
    return config;
}

// For the details `abc` the result is 00 00 00 01, 00 00 00 03, 61 62 63, which is 11 bytes.
Bytes write_start_error(std::string_view details) {
    // The length field is a signed 32-bit number, so a longer text cannot be represented; the
    // process ends here instead of writing a wrong length.
    if (details.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) std::abort();
    // Variants are numbered from one, and StartError is the first and only row of kFfiErrorMembers
    // in metadata.cpp.
    constexpr std::int32_t kStartError = 1;
    Bytes out;
    out.reserve(8 + details.size());
    put_i32(out, kStartError);
    put_i32(out, static_cast<std::int32_t>(details.size()));
    out.insert(out.end(), details.begin(), details.end());
    return out;
}

}  // namespace tarvenix::binding
