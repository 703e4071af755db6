/*
 * Checks the standard output scripts from both sides: classify and the match functions read raw
 * bytes, and the builders have to produce exactly the bytes those templates accept. Near misses,
 * one byte or one length away from a template, have to come out as NonStandard or as no match.
 * Builders that can be given unusable arguments return an error, and the last test pins which
 * error is reported. The key and hash constants are shared by the tests and joined with opcodes as
 * hex text.
 */
#include "bitcoin/standard.hpp"

#include <gtest/gtest.h>

namespace tarvenix::bitcoin {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

const std::string kKey33 = "03b0da749730dc9b4b1f4a14d6902877a92541f5368778853d9c4a0cb7802dcfb2";
// Repeats the 32 bytes that follow the prefix in kKey33 and adds 32 more, so tests can swap
// prefixes and lengths independently.
const std::string kKey65 =
    "04b0da749730dc9b4b1f4a14d6902877a92541f5368778853d9c4a0cb7802dcfb25e01fc8fde47c96c98a4f3a8123e33a38a50cf9025c"
    "c8c4494a518f991792bb7";
const std::string kHash20 = "5dd1d3a048119c27b28293056724d9522f26d945";
const std::string kHash32 = "d8590cf8ea0674cf3d49fd7ca249b85ef7485dea62c138468bddeb20cd6519f7";

TEST(Standard, ClassifiesLikeCore) {
    struct Case {
        std::string hex;
        ScriptType type;
    };
    // Hex keeps the push form visible, which matters because a template accepts only one form:
    // 0x21 before a 33-byte key matches, while 4c21 pushes the same key and does not. The anchor
    // script also has the shape of a version 1 witness program with 2 bytes, so it has to be
    // recognised before the WitnessUnknown case.
    const Case cases[] = {
        {"21" + kKey33 + "ac", ScriptType::PubKey},
        {"41" + kKey65 + "ac", ScriptType::PubKey},
        {"41" + ("06" + kKey65.substr(2)) + "ac", ScriptType::PubKey},       // hybrid prefix has the right size
        {"21" + ("04" + kKey33.substr(2)) + "ac", ScriptType::NonStandard},  // 04 needs 65 bytes
        {"4c21" + kKey33 + "ac", ScriptType::NonStandard},                   // only the direct push form
        {"76a914" + kHash20 + "88ac", ScriptType::PubKeyHash},
        {"76a914" + kHash20 + "88ad", ScriptType::NonStandard},
        {"a914" + kHash20 + "87", ScriptType::ScriptHash},
        {"a94c14" + kHash20 + "87", ScriptType::NonStandard},
        {"0014" + kHash20, ScriptType::WitnessV0KeyHash},
        {"0020" + kHash32, ScriptType::WitnessV0ScriptHash},
        {"0015" + kHash20 + "00", ScriptType::NonStandard},  // version 0 takes only 20 or 32 bytes
        {"5120" + kHash32, ScriptType::WitnessV1Taproot},
        {"51024e73", ScriptType::Anchor},
        {"5102eeee", ScriptType::WitnessUnknown},
        {"6002751e", ScriptType::WitnessUnknown},
        {"5101ee", ScriptType::NonStandard},                                 // 1-byte program
        {"5129" + kHash32 + "000000000000000000", ScriptType::NonStandard},  // 41-byte program
        {"6a", ScriptType::NullData},
        {"6a00", ScriptType::NullData},
        {"6a4f5051", ScriptType::NullData},   // small numbers and OP_RESERVED count as pushes
        {"6a0201", ScriptType::NonStandard},  // truncated push
        {"6a61", ScriptType::NonStandard},
        {"5121" + kKey33 + "51ae", ScriptType::Multisig},
        {"5221" + kKey33 + "41" + kKey65 + "52ae", ScriptType::Multisig},
        {"5221" + kKey33 + "51ae", ScriptType::NonStandard},  // threshold above the key count
        {"5121" + kKey33 + "52ae", ScriptType::NonStandard},  // count does not match the keys
        {"0021" + kKey33 + "51ae", ScriptType::NonStandard},  // zero threshold
        {"5121" + kKey33 + "51ae00", ScriptType::NonStandard},
        {"", ScriptType::NonStandard},
        {"ae", ScriptType::NonStandard},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(hex(c.hex)), c.type) << c.hex;
}

TEST(Standard, WitnessProgramBounds) {
    // 2..40 program bytes, lengths 4..42 of the script, versions OP_0..OP_16 only.
    for (std::size_t n = 0; n <= 41; ++n) {
        // With n at most 41, the second byte is both the direct push opcode and the program
        // length. For n = 2 the script is 51 02 ab ab, the shortest one accepted.
        Bytes s{OP_1, static_cast<std::uint8_t>(n)};
        s.resize(2 + n, 0xab);
        const auto w = match_witness_program(s);
        EXPECT_EQ(w.has_value(), n >= 2 && n <= 40) << n;
        if (w) {
            EXPECT_EQ(w->program.size(), n);
        }
    }
    // 0x60 is OP_16, and the version is counted from OP_1 at 0x51, which gives 16.
    EXPECT_EQ(match_witness_program(hex("60020102"))->version, 16);
    EXPECT_FALSE(match_witness_program(hex("4f020102")));  // OP_1NEGATE is no version
    // The leading 0x01 is a push of one byte, not a version opcode, even though the byte it pushes
    // would be a small number.
    EXPECT_FALSE(match_witness_program(hex("0102010203")));
}

TEST(Standard, MultisigWithPushedCounts) {
    // 17..20 keys are counted by pushes (0x01 0x11..), as Core accepts for up to 20 keys.
    std::vector<Bytes> keys(17, hex(kKey33));
    // The spans only view the buffers in keys, so that vector has to stay alive and unchanged
    // while they are used.
    std::vector<ByteSpan> spans(keys.begin(), keys.end());
    const Script s = *multisig(17, spans);
    // No opcode stands for 17, so the threshold takes two bytes, the push 0x01 and the value 0x11.
    EXPECT_EQ(s[0], 0x01);
    EXPECT_EQ(s[1], 17);
    const auto m = match_multisig(s.span());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->required, 17);
    EXPECT_EQ(m->keys.size(), 17u);
    EXPECT_EQ(classify(s.span()), ScriptType::Multisig);
    // A count of 5 pushed instead of OP_5 is not minimal.
    EXPECT_FALSE(match_multisig(hex("0105" + std::string("21") + kKey33 + "51ae")));
}

TEST(Standard, BuildersRoundTrip) {
    Hash160 h20;
    Digest32 h32;
    // The temporary from hex() lives until the end of the full statement, so its iterator stays
    // valid during the copy.
    std::copy_n(hex(kHash20).begin(), 20, h20.begin());
    std::copy_n(hex(kHash32).begin(), 32, h32.begin());
    EXPECT_EQ(pay_to_pubkey_hash(h20).bytes(), hex("76a914" + kHash20 + "88ac"));
    EXPECT_EQ(pay_to_script_hash(h20).bytes(), hex("a914" + kHash20 + "87"));
    EXPECT_EQ(pay_to_witness_pubkey_hash(h20).bytes(), hex("0014" + kHash20));
    EXPECT_EQ(pay_to_witness_script_hash(h32).bytes(), hex("0020" + kHash32));
    EXPECT_EQ(pay_to_taproot(h32).bytes(), hex("5120" + kHash32));
    // This builder returns a result because a key can have a wrong size; the hash builders above
    // take fixed-size types and return the script directly.
    EXPECT_EQ(pay_to_pubkey(hex(kKey33))->bytes(), hex("21" + kKey33 + "ac"));
    // Empty data adds no push at all: the script is 6a, not 6a00, though both classify as
    // NullData.
    EXPECT_EQ(null_data({}).bytes(), hex("6a"));
    EXPECT_EQ(null_data(hex("dead")).bytes(), hex("6a02dead"));
    EXPECT_EQ(match_pay_to_pubkey_hash(pay_to_pubkey_hash(h20).span()), h20);
    EXPECT_EQ(match_pay_to_script_hash(pay_to_script_hash(h20).span()), h20);
    const Bytes k33 = hex(kKey33), k65 = hex(kKey65);
    const ByteSpan two[] = {k33, k65};
    EXPECT_EQ(multisig(1, two)->bytes(), hex("5121" + kKey33 + "41" + kKey65 + "52ae"));
    EXPECT_EQ(witness_program_script(16, hex("751e"))->bytes(), hex("6002751e"));
}

TEST(Standard, BuildersRejectWhatNoTemplateMatches) {
    const Bytes k33 = hex(kKey33);
    // Still 33 bytes long, but the prefix 05 belongs to no key size, so the builders report it as
    // a size error.
    const Bytes bad_key = hex("05" + kKey33.substr(2));
    const ByteSpan one[] = {k33};
    const ByteSpan bad[] = {bad_key};
    EXPECT_EQ(pay_to_pubkey(bad_key).error(), StandardError::InvalidPublicKeySize);
    EXPECT_EQ(multisig(2, one).error(), StandardError::InvalidMultisigThreshold);
    EXPECT_EQ(multisig(0, one).error(), StandardError::InvalidMultisigThreshold);
    // A threshold of 1 is also above zero keys, so this result shows that the key count is checked
    // before the threshold.
    EXPECT_EQ(multisig(1, {}).error(), StandardError::TooManyMultisigKeys);
    EXPECT_EQ(multisig(1, bad).error(), StandardError::InvalidPublicKeySize);
    // One key over the limit of 20; all the spans view the same buffer.
    std::vector<ByteSpan> many(21, ByteSpan(k33));
    EXPECT_EQ(multisig(1, many).error(), StandardError::TooManyMultisigKeys);
    EXPECT_EQ(witness_program_script(17, hex("0102")).error(), StandardError::InvalidWitnessVersion);
    EXPECT_EQ(witness_program_script(-1, hex("0102")).error(), StandardError::InvalidWitnessVersion);
    EXPECT_EQ(witness_program_script(1, hex("01")).error(), StandardError::InvalidWitnessProgramSize);
    // Two bytes are enough for versions 1 to 16, but version 0 takes only 20 or 32, so the size
    // check depends on the version.
    EXPECT_EQ(witness_program_script(0, hex("0102")).error(), StandardError::InvalidWitnessProgramSize);
    EXPECT_STREQ(to_string(StandardError::TooManyMultisigKeys), "multisig takes 1 to 20 keys");
    EXPECT_STREQ(to_string(ScriptType::WitnessV0KeyHash), "witness_v0_keyhash");
}

}  // namespace
}  // namespace tarvenix::bitcoin
