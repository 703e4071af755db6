/*
 * Checks how raw output scripts are turned into assembly text, a type label and a JSON record.
 * Scripts are built as hex strings from shared filler keys and hashes, then decoded to bytes by
 * one helper. Assembly is compared with cases from a JSON vector file and with two scripts written
 * out here, while the record test renders one script with and without a descriptor checksum.
 */
#include "rpc/script_render.hpp"

#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"

namespace tarvenix::rpc {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

// The 02 prefix and 32 filler bytes make 33 bytes, the length of a compressed public key, which
// the scripts below push with 0x21.
const std::string kKey33 = "02" + std::string(64, 'a');
const std::string kHash20(40, 'b');
const std::string kHash32(64, 'c');

TEST(ScriptRender, PublishedAssemblyVectors) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "script_asm.json");
    const auto doc = nlohmann::json::parse(text);
    for (const auto& group : doc.at("groups"))
        for (const auto& c : group.at("cases"))
            EXPECT_EQ(to_core_asm_string(hex(c.at("hex").get<std::string>()), c.at("sighash_decode").get<bool>()),
                      c.at("asm").get<std::string>())
                << c.at("hex");
}

TEST(ScriptRender, WitnessKeyHashAndKeyHashAssembly) {
    // The leading 00 prints as 0, and the push length 0x14 is not printed.
    EXPECT_EQ(to_core_asm_string(hex("0014" + kHash20), false), "0 " + kHash20);
    EXPECT_EQ(to_core_asm_string(hex("76a914" + kHash20 + "88ac"), false),
              "OP_DUP OP_HASH160 " + kHash20 + " OP_EQUALVERIFY OP_CHECKSIG");
}

TEST(ScriptRender, TypeLabels) {
    const std::string push33 = "21" + kKey33;
    struct Case {
        std::string hex;
        std::string_view label;
    };
    // In the multisig rows 0x52 and 0x53 stand for 2 and 3 and 0xae is OP_CHECKMULTISIG, so 52,
    // three keys, 53, ae reads as 2 of 3.
    const Case cases[] = {
        {push33 + "ac", "pubkey"},
        {"76a914" + kHash20 + "88ac", "pubkeyhash"},
        {"52" + push33 + push33 + push33 + "53ae", "multisig"},
        {"52" + push33 + push33 + push33 + "52ae", "nonstandard"},  // count says 2, three keys
        {"53" + push33 + push33 + "52ae", "nonstandard"},           // 3 of 2
        {"52" + push33 + push33 + push33 + "53ae51", "nonstandard"},  // trailing opcode
        {"6a0401020304", "nulldata"},
        {"6a", "nulldata"},
        {"a914" + kHash20 + "87", "scripthash"},
        {"0020" + kHash32, "witness_v0_scripthash"},
        {"5120" + kHash32, "witness_v1_taproot"},
        {"0014" + kHash20, "witness_v0_keyhash"},
        {"51024e73", "anchor"},
        {"51024e7300", "nonstandard"},  // begins like the anchor, is not it
        {"5214" + kHash20, "nonstandard"},  // an unknown witness version
        {"", "nonstandard"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_script_type_label(hex(c.hex)), c.label) << c.hex;
}

TEST(ScriptRender, RecordsWithAndWithoutChecksum) {
    const Bytes p2wpkh = hex("0014" + kHash20);
    const auto plain = script_record(p2wpkh, bitcoin::Network::Bitcoin, DescriptorForm::Plain);
    const std::string address = plain.at("address").get<std::string>();
    EXPECT_EQ(address.substr(0, 4), "bc1q");
    EXPECT_EQ(plain.at("desc"), "addr(" + address + ")");
    EXPECT_EQ(plain.at("type"), "witness_v0_keyhash");
    // at() throws on a missing key, so both members must be present and hold null.
    EXPECT_TRUE(plain.at("reqSigs").is_null());
    EXPECT_TRUE(plain.at("addresses").is_null());
    // Members come out sorted by name.
    EXPECT_EQ(plain.dump().substr(0, 12), "{\"address\":\"");

    const auto summed = script_record(p2wpkh, bitcoin::Network::Bitcoin, DescriptorForm::WithChecksum);
    const std::string desc = summed.at("desc").get<std::string>();
    // The nine extra characters are the '#' and an eight-character checksum.
    ASSERT_EQ(desc.size(), plain.at("desc").get<std::string>().size() + 9);
    EXPECT_EQ(desc[desc.size() - 9], '#');

    const auto op_return = script_record(hex("6a0401020304"), bitcoin::Network::Bitcoin, DescriptorForm::WithChecksum);
    EXPECT_TRUE(op_return.at("address").is_null());
    EXPECT_EQ(op_return.at("desc").get<std::string>().substr(0, 18), "raw(6a0401020304)#");
    EXPECT_EQ(op_return.at("type"), "nulldata");
    // The pushed bytes 01 02 03 04 are shown as a little-endian number: 0x04030201 is 67305985.
    EXPECT_EQ(op_return.at("asm"), "OP_RETURN 67305985");
}

}  // namespace
}  // namespace tarvenix::rpc
