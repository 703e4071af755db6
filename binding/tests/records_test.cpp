/*
 * Exercises both directions of the binding's byte format: read_config, which turns a buffer into a
 * Config, and write_start_error, which turns a message into bytes. The input is built without the
 * code under test: Writer encodes values, chunk captures one field's bytes, full_fields lists a
 * complete configuration and join concatenates it. Field names the positions in that list, so a
 * test can swap one chunk and leave the others intact. From that one good buffer the tests derive
 * the rest: absent values, broken fields, truncated buffers and surplus bytes. The order of
 * full_fields, the order of Field and the order in which read_config reads must agree.
 */
#include "binding/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvenix::binding {
namespace {

// The byte form written by hand, field by field, as a host would write it.
class Writer {
public:
    Writer& u8(std::uint8_t v) { return put(v, 1); }
    // Negative numbers go out in two's complement: -5 becomes ff ff ff fb.
    Writer& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
    Writer& u32(std::uint32_t v) { return put(v, 4); }
    Writer& u64(std::uint64_t v) { return put(v, 8); }
    Writer& boolean(bool v) { return u8(v ? 1 : 0); }
    // The length counts bytes, not characters: "/agent\xC3\xA9/" shows 8 characters but is
    // announced as 9. The text is copied unchecked, which lets the fault cases write invalid
    // UTF-8.
    Writer& str(std::string_view s) {
        i32(static_cast<std::int32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // An absent optional is this tag byte alone. After some() the caller must write the value
    // itself.
    Writer& none() { return u8(0); }
    Writer& some() { return u8(1); }
    // The leading number counts items, not bytes, and every item then has its own length. An empty
    // list is therefore four zero bytes.
    Writer& strings(const std::vector<std::string>& items) {
        i32(static_cast<std::int32_t>(items.size()));
        for (const auto& s : items) str(s);
        return *this;
    }
    Bytes bytes;

private:
    // Appends the low `width` bytes of v, most significant first: put(300, 4) gives 00 00 01 2c.
    // The index must be signed, since the loop ends when it drops below zero.
    Writer& put(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// One chunk per field, so that a case can replace exactly one field.
using Fields = std::vector<Bytes>;

template <class F>
Bytes chunk(F&& write) {
    Writer w;
    write(w);
    return w.bytes;
}

// Every optional present, so that every field type is on the wire.
Fields full_fields() {
    // A chunk's position here is its index in Field, so adding or moving a field means changing
    // both.
    return {
        chunk([](Writer& w) { w.str("/data/node"); }),
        chunk([](Writer& w) { w.i32(4); }),  // Regtest
        chunk([](Writer& w) { w.boolean(true); }),
        chunk([](Writer& w) { w.i32(3).str("00ff"); }),  // UserInput
        chunk([](Writer& w) { w.some().strings({"xpub1", "xpub2"}); }),
        chunk([](Writer& w) { w.some().strings({"wpkh(x)"}); }),
        chunk([](Writer& w) { w.some().str("conf.toml"); }),
        chunk([](Writer& w) { w.some().str("127.0.0.1:9050"); }),
        chunk([](Writer& w) { w.boolean(true); }),
        chunk([](Writer& w) { w.some().i32(-5); }),
        chunk([](Writer& w) { w.some().str("tcp://z"); }),
        chunk([](Writer& w) { w.strings({"1.2.3.4:18444", "[::1]:18444"}); }),
        chunk([](Writer& w) { w.some().str("127.0.0.1:18443"); }),
        chunk([](Writer& w) { w.boolean(false); }),
        chunk([](Writer& w) { w.boolean(true); }),
        chunk([](Writer& w) { w.boolean(true); }),
        chunk([](Writer& w) { w.boolean(false); }),
        chunk([](Writer& w) { w.str("/agent\xC3\xA9/"); }),
        chunk([](Writer& w) { w.some().str("aa").u32(7).strings({}).u64(0x0102030405060708ULL); }),
        chunk([](Writer& w) { w.some().str("127.0.0.1:50001"); }),
        chunk([](Writer& w) { w.boolean(true); }),
        chunk([](Writer& w) { w.some().str("127.0.0.1:50002"); }),
        chunk([](Writer& w) { w.some().str("k.pem"); }),
        chunk([](Writer& w) { w.some().str("c.pem"); }),
        chunk([](Writer& w) { w.boolean(true); }),
        chunk([](Writer& w) { w.boolean(false); }),
        chunk([](Writer& w) { w.boolean(true); }),
    };
}

// Nothing separates the chunks. The reader finds where a field ends only from its type, tags and
// lengths, so a wrong length in one field shifts the reading of those after it.
Bytes join(const Fields& fields) {
    Bytes out;
    for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Unscoped, so that the enumerators serve directly as indexes into Fields. kFieldCount has to stay
// last, because its value is the number of fields before it.
enum Field : std::size_t {
    kDatadir, kNetwork, kDisableDnsSeeds, kAssumeValid, kWalletXpub, kWalletDescriptor, kConfigFile, kProxy,
    kCfilters, kFiltersStartHeight, kZmq, kConnect, kJsonRpc, kLogStdout, kLogFile, kAssumeUtreexo, kDebug,
    kUserAgent, kUtreexoValue, kElectrum, kEnableTls, kElectrumTls, kTlsKey, kTlsCert, kGenerateCert,
    kAllowV1, kBackfill, kFieldCount,
};

TEST(ReadConfig, EveryFieldInOrder) {
    const Fields fields = full_fields();
    // Compares only the number of chunks. Two fields in the wrong order show up in the final
    // comparison, provided their values differ.
    ASSERT_EQ(fields.size(), kFieldCount);
    const auto config = read_config(join(fields));
    ASSERT_TRUE(config) << config.error();

    // The three booleans sent as false (kLogStdout, kDebug, kAllowV1) are not set below, so for
    // them the comparison relies on the values Config starts with.
    Config expected;
    expected.datadir = "/data/node";
    expected.network = Network::Regtest;
    expected.disable_dns_seeds = true;
    expected.assume_valid = {AssumeValidArg::Kind::UserInput, "00ff"};
    expected.wallet_xpub = std::vector<std::string>{"xpub1", "xpub2"};
    expected.wallet_descriptor = std::vector<std::string>{"wpkh(x)"};
    expected.config_file = "conf.toml";
    expected.proxy = "127.0.0.1:9050";
    expected.cfilters = true;
    expected.filters_start_height = -5;
    expected.zmq_address = "tcp://z";
    expected.connect = {"1.2.3.4:18444", "[::1]:18444"};
    expected.json_rpc_address = "127.0.0.1:18443";
    expected.log_to_file = true;
    expected.assume_utreexo = true;
    expected.user_agent = "/agent\xC3\xA9/";
    // The last number has eight different bytes, so reading them in a wrong order gives a
    // different value.
    expected.assumeutreexo_value = AssumeUtreexoValue{"aa", 7, {}, 0x0102030405060708ULL};
    expected.electrum_address = "127.0.0.1:50001";
    expected.enable_electrum_tls = true;
    expected.electrum_address_tls = "127.0.0.1:50002";
    expected.tls_key_path = "k.pem";
    expected.tls_cert_path = "c.pem";
    expected.generate_cert = true;
    expected.backfill = true;
    EXPECT_EQ(*config, expected);
}

TEST(ReadConfig, AbsentOptionalsAndEmptyTexts) {
    Fields fields = full_fields();
    // These are the twelve fields that full_fields writes with some(). Each shrinks to the single
    // tag byte 0, with no value after it.
    for (std::size_t f : {kWalletXpub, kWalletDescriptor, kConfigFile, kProxy, kFiltersStartHeight, kZmq, kJsonRpc,
                          kUtreexoValue, kElectrum, kElectrumTls, kTlsKey, kTlsCert})
        fields[f] = {0};
    // A text or list that is not optional is still present when empty: four zero bytes, unlike the
    // one byte of an absent optional.
    fields[kUserAgent] = chunk([](Writer& w) { w.str(""); });
    // Kind 1 is the number alone. No text follows it, whereas kind 3 in full_fields carries one.
    fields[kAssumeValid] = chunk([](Writer& w) { w.i32(1); });
    fields[kConnect] = chunk([](Writer& w) { w.strings({}); });
    const auto config = read_config(join(fields));
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->wallet_xpub);
    EXPECT_FALSE(config->filters_start_height);
    EXPECT_FALSE(config->assumeutreexo_value);
    EXPECT_EQ(config->user_agent, "");
    EXPECT_EQ(config->assume_valid, (AssumeValidArg{AssumeValidArg::Kind::Disabled, ""}));
    EXPECT_TRUE(config->connect.empty());
}

// `replacement` is the complete wire form of the field, including any tag, length or count.
struct BadCase {
    const char* name;
    std::size_t field;
    Bytes replacement;
    std::string error;
};

// Takes ints so that byte values and characters such as 'a' can share a list. Only the low 8 bits
// of each are kept.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(ReadConfig, EveryFaultHasItsText) {
    // The UTF-8 positions count from the start of the text. In "ab\xE2\x82(" the byte E2 opens a
    // three-byte sequence and 82 continues it, but "(" cannot, so 2 bytes are bad from index 2. In
    // "x\xF0\x9F" the text ends inside a sequence that is valid so far, which is reported as
    // incomplete instead.
    const std::vector<BadCase> cases = {
        {"bool 2", kDisableDnsSeeds, {2}, "unexpected byte for Boolean"},
        {"bool 0xff", kBackfill, {0xff}, "unexpected byte for Boolean"},
        {"option tag 2", kProxy, {2}, "unexpected tag byte for Option"},
        {"option tag 0x80", kFiltersStartHeight, {0x80}, "unexpected tag byte for Option"},
        {"negative string length", kDatadir, bytes_of({0xff, 0xff, 0xff, 0xff}),
         "out of range integral type conversion attempted"},
        {"negative list count", kConnect, bytes_of({0x80, 0, 0, 0}), "out of range integral type conversion attempted"},
        {"negative count in optional list", kWalletXpub, bytes_of({1, 0xff, 0xff, 0xff, 0xfe}),
         "out of range integral type conversion attempted"},
        {"invalid utf-8", kUserAgent, chunk([](Writer& w) { w.str("ab\xE2\x82("); }),
         "invalid utf-8 sequence of 2 bytes from index 2"},
        {"lone continuation", kDatadir, chunk([](Writer& w) { w.str("\x80"); }),
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"incomplete utf-8", kProxy, chunk([](Writer& w) { w.some().str("x\xF0\x9F"); }),
         "incomplete utf-8 byte sequence from index 1"},
        {"network 0", kNetwork, chunk([](Writer& w) { w.i32(0); }), "Invalid Network enum value: 0"},
        {"network 6", kNetwork, chunk([](Writer& w) { w.i32(6); }), "Invalid Network enum value: 6"},
        {"network -1", kNetwork, chunk([](Writer& w) { w.i32(-1); }), "Invalid Network enum value: -1"},
        {"assume valid 0", kAssumeValid, chunk([](Writer& w) { w.i32(0); }), "Invalid AssumeValidArg enum value: 0"},
        {"assume valid 4", kAssumeValid, chunk([](Writer& w) { w.i32(4); }), "Invalid AssumeValidArg enum value: 4"},
        // A count far beyond the buffer is refused when its first item is missing, not
        // reserved up front.
        {"huge list count", kConnect, bytes_of({0x7f, 0xff, 0xff, 0xff, 0, 0}),
         "not enough bytes remaining in buffer (2 < 4)"},
        {"string longer than the rest", kDatadir, bytes_of({0, 0, 0, 9, 'a'}),
         "not enough bytes remaining in buffer (1 < 9)"},
    };
    for (const auto& c : cases) {
        Fields fields = full_fields();
        fields[c.field] = c.replacement;
        // The fields after a broken one only matter when the fault is at the end.
        if (c.field != kBackfill) fields.resize(c.field + 1);
        const auto config = read_config(join(fields));
        ASSERT_FALSE(config) << c.name;
        EXPECT_EQ(config.error(), c.error) << c.name;
    }
}

TEST(ReadConfig, CutsAnywhereNameWhatWasMissing) {
    const Bytes full = join(full_fields());
    struct Cut {
        std::size_t length;
        std::string error;
    };
    const std::size_t datadir_len = 4 + 10;
    // In "(a < b)", a is what remains when a read begins and b what that read needs. A cut at 7
    // leaves 3 bytes after the 4-byte length, while the path needs 10. The last cut removes the
    // whole final boolean, hence 0 < 1.
    const std::vector<Cut> cuts = {
        {0, "not enough bytes remaining in buffer (0 < 4)"},
        {2, "not enough bytes remaining in buffer (2 < 4)"},          // inside a string length
        {4 + 3, "not enough bytes remaining in buffer (3 < 10)"},     // inside the string bytes
        {datadir_len + 1, "not enough bytes remaining in buffer (1 < 4)"},  // inside an enum number
        {datadir_len + 4, "not enough bytes remaining in buffer (0 < 1)"},  // before a bool
        {full.size() - 1, "not enough bytes remaining in buffer (0 < 1)"},
    };
    for (const auto& c : cuts) {
        const auto config = read_config(ByteSpan(full).first(c.length));
        ASSERT_FALSE(config) << c.length;
        EXPECT_EQ(config.error(), c.error) << c.length;
    }
    // Every proper prefix must fail, as the last byte is itself a required field. Only the start
    // of the message is compared, because its numbers change with the cut. The full length is left
    // out since it decodes.
    for (std::size_t length = 0; length < full.size(); ++length) {
        const auto config = read_config(ByteSpan(full).first(length));
        ASSERT_FALSE(config) << length;
        EXPECT_TRUE(config.error().starts_with("not enough bytes remaining in buffer (")) << config.error();
    }
}

TEST(ReadConfig, LeftoverBytesAreJunk) {
    for (std::size_t extra : {1, 3}) {
        Bytes bytes = join(full_fields());
        // Inserts `extra` copies of the byte 0 after the last field, so all fields decode before
        // the surplus is noticed. Two sizes show that the reported count follows the real
        // remainder.
        bytes.insert(bytes.end(), extra, 0);
        const auto config = read_config(bytes);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), "junk data left in buffer after lifting (count: " + std::to_string(extra) + ")");
    }
}

TEST(WriteStartError, MemberNumberThenLengthPrefixedText) {
    EXPECT_EQ(write_start_error("x"), bytes_of({0, 0, 0, 1, 0, 0, 0, 1, 'x'}));
    // An empty message still carries its four length bytes.
    EXPECT_EQ(write_start_error(""), bytes_of({0, 0, 0, 1, 0, 0, 0, 0}));
    // Longer than 255, so the length needs a second byte and reveals its byte order: 300 is
    // 0x012c, written 00 00 01 2c.
    const std::string long_text(300, 'y');
    const Bytes bytes = write_start_error(long_text);
    // Fatal on mismatch, because the slice below needs at least 8 bytes to exist.
    ASSERT_EQ(bytes.size(), 8 + 300u);
    EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), bytes_of({0, 0, 1, 0x2c}));
}

}  // namespace
}  // namespace tarvenix::binding
