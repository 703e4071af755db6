#include "bitcoin/script_asm.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"

namespace tarvenix::bitcoin {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

TEST(ScriptAsm, PublishedVectors) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "script_asm.json");
    const auto doc = nlohmann::json::parse(text);
    std::size_t count = 0;
    for (const auto& group : doc.at("groups")) {
        for (const auto& c : group.at("cases")) {
            const Bytes script = hex(c.at("hex").get<std::string>());
            EXPECT_EQ(script_to_asm(script, c.at("sighash_decode").get<bool>()), c.at("asm").get<std::string>())
                << c.at("hex").get<std::string>();
            ++count;
        }
    }
    EXPECT_EQ(count, 102u);
}

TEST(ScriptAsm, NumbersTruncationAndHex) {
    struct Case {
        const char* hex;
        const char* asm_text;
    };
    const Case cases[] = {
        {"", ""},
        {"00", "0"},
        {"4f", "-1"},
        {"0181", "-1"},  // a push, still a minimal number
        {"0180", "0"},  // negative zero, not minimally encoded, still prints as a number
        {"0100", "0"},  // so does zero with a byte
        {"020001", "256"},
        {"028000", "128"},  // sign byte needed by 0x80
        {"020000", "0"},
        {"04ffffffff", "-2147483647"},
        {"04ffffff7f", "2147483647"},
        {"050000000001", "0000000001"},  // 5 bytes: always hex
        {"4c0107", "7"},                 // the push form does not matter
        {"4c", "[error]"},               // PUSHDATA1 without its length
        {"4d01", "[error]"},
        {"4e01000000", "[error]"},
        {"76a90314", "OP_DUP OP_HASH160 [error]"},
        {"51ff", "1 OP_INVALIDOPCODE"},
    };
    for (const auto& c : cases) EXPECT_EQ(script_to_asm(hex(c.hex), false), c.asm_text) << c.hex;
}

// A 71-byte DER signature followed by its hash type.
constexpr const char* kDerSig =
    "304502207fa7a6d1e0ee81132a269ad84e68d695483745cde8b541e3bf630749894e342a022100c1f7ab20e13e22fb95281a870f3dcf"
    "38d782e53023ee313d741ad0cfbc0c5090";

TEST(ScriptAsm, SighashDecodingNeedsAValidSignatureInASpendableScript) {
    const std::string sig = std::string(kDerSig) + "01";
    const std::string push = "48" + sig;
    EXPECT_EQ(script_to_asm(hex(push), true), std::string(kDerSig) + "[ALL]");
    // OP_RETURN first: never decoded.
    EXPECT_EQ(script_to_asm(hex("6a" + push), true), "OP_RETURN " + sig);
    // Over 10000 bytes is unspendable too.
    Bytes big = hex(push);
    big.resize(10001, 0x61);  // OP_NOP padding
    EXPECT_TRUE(script_to_asm(big, true).starts_with(sig + " OP_NOP"));
    // One byte of the DER structure off: plain hex.
    std::string bad = sig;
    bad[0] = '2';
    EXPECT_EQ(script_to_asm(hex("48" + bad), true), bad);
}

TEST(ScriptAsm, SignatureEncoding) {
    const Bytes good = hex(std::string(kDerSig) + "01");
    EXPECT_TRUE(is_valid_signature_encoding(good));
    struct Case {
        std::size_t index;
        std::uint8_t value;
    };
    // Mutations that break one rule each: sequence tag, total length, R tag, R length,
    // negative R, S tag, negative S, S with a needless zero byte (0x00 before a byte below 0x80).
    const Case cases[] = {{0, 0x31}, {1, 0x43}, {2, 0x03}, {3, 0x21}, {4, 0x80}, {36, 0x03}, {38, 0x80}, {39, 0x01}};
    for (const auto& c : cases) {
        Bytes b = good;
        b[c.index] = c.value;
        EXPECT_FALSE(is_valid_signature_encoding(b)) << c.index;
    }
    EXPECT_FALSE(is_valid_signature_encoding(hex("3006020101020101")));  // 8 bytes: too short
    EXPECT_TRUE(is_valid_signature_encoding(hex("300602010102010101")));
    Bytes long_sig(74, 0);
    EXPECT_FALSE(is_valid_signature_encoding(long_sig));
}

}  // namespace
}  // namespace tarvenix::bitcoin
