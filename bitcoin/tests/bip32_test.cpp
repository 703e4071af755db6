/*
 * Checks how extended public keys are read, written and derived, against published vectors and
 * against keys damaged by hand. A key usually goes from text through parse into a plain struct,
 * whose fields the tests compare or overwrite, and back through to_string or encode. Child keys
 * come from derive_child one step at a time, or from derive with a parsed path, and both must
 * refuse hardened steps. Errors are compared by exact code, so the tests also pin the order in
 * which the parser makes its checks.
 */
#include "bitcoin/bip32.hpp"

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"
#include "bitcoin/address.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/standard.hpp"

namespace tarvenix::bitcoin {
namespace {

class Bip32Vectors : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest does not run the body of a test that was skipped in SetUp, so the tests below
        // use doc_ without checking it.
        TVX_LOAD_VECTOR_OR_SKIP(text, "bip32.json");
        doc_ = nlohmann::json::parse(text);
    }
    nlohmann::json doc_;
};

// Every field of the key is covered by the text comparison; depth and child number are also held
// against the path itself, which the key text does not spell out.
TEST_F(Bip32Vectors, EveryExtendedPublicKeyParsesAndReEncodes) {
    std::size_t keys = 0;
    for (const auto& vector : doc_.at("valid")) {
        for (const auto& step : vector.at("chains")) {
            const std::string text = step.at("ext_pub").get<std::string>();
            const auto key = ExtendedPubKey::parse(text);
            ASSERT_TRUE(key) << text << ": " << to_string(key.error());
            EXPECT_EQ(key->to_string(), text);
            // The indices are the full path from the master key, hardened bit included. A path of
            // 0' then 1 is [2147483648, 1], so depth 2 and child number 1; the master has an empty
            // list, so both are 0.
            const auto& indices = step.at("indices");
            EXPECT_EQ(key->depth, indices.size());
            EXPECT_EQ(key->child_number, indices.empty() ? 0u : indices.back().get<std::uint32_t>());
            // Our parser takes public keys only.
            EXPECT_EQ(ExtendedPubKey::parse(step.at("ext_prv").get<std::string>()).error(), Bip32Error::PrivateKey);
            ++keys;
        }
    }
    // An exact count, so that an empty or shortened document can't pass by looping over nothing.
    EXPECT_EQ(keys, 17u);
}

// Takes each pair of neighbours in a chain as parent and child. The published child is the
// expected result, so nothing here relies on an earlier derivation.
TEST_F(Bip32Vectors, PublicDerivationAlongEveryNonHardenedStep) {
    std::size_t derived = 0;
    std::size_t refused = 0;
    for (const auto& vector : doc_.at("valid")) {
        const auto& chain = vector.at("chains");
        // Written as i + 1 < size because size() - 1 would wrap round on an empty chain.
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            const auto parent = ExtendedPubKey::parse(chain[i].at("ext_pub").get<std::string>());
            const auto expected = ExtendedPubKey::parse(chain[i + 1].at("ext_pub").get<std::string>());
            ASSERT_TRUE(parent && expected);
            // The fingerprint is a hash of the parent's public key, so this link can be checked
            // for hardened children too.
            EXPECT_EQ(expected->parent_fingerprint, parent->fingerprint());
            const std::uint32_t index = chain[i + 1].at("indices").back().get<std::uint32_t>();
            const auto child = parent->derive_child(index);
            // A hardened child is computed from the parent's private key, which a public key can't
            // supply, so refusal is the right result here and the pair ends.
            if (index & kHardened) {
                ASSERT_FALSE(child);
                EXPECT_EQ(child.error(), Bip32Error::HardenedDerivation);
                ++refused;
                continue;
            }
            ASSERT_TRUE(child) << to_string(child.error());
            EXPECT_EQ(child->to_string(), chain[i + 1].at("ext_pub").get<std::string>())
                << "vector " << vector.at("vector") << " " << chain[i + 1].at("path");
            ++derived;
        }
    }
    EXPECT_EQ(derived, 6u);
    EXPECT_GT(refused, 0u);
}

TEST_F(Bip32Vectors, Vector5KeysAreRejectedForTheirReason) {
    // The private keys of vector 5 fail as private keys: this parser reads public keys only,
    // so the defects inside them (key 0 or n, bad prefix) are never reached.
    const std::map<std::string, Bip32Error> by_reason = {
        {"pubkey version / prvkey mismatch", Bip32Error::InvalidPublicKeyPrefix},
        {"invalid pubkey prefix 04", Bip32Error::InvalidPublicKeyPrefix},
        {"invalid pubkey prefix 01", Bip32Error::InvalidPublicKeyPrefix},
        {"zero depth with non-zero parent fingerprint", Bip32Error::ZeroDepthNonZeroParent},
        {"zero depth with non-zero index", Bip32Error::ZeroDepthNonZeroIndex},
        {"unknown extended key version", Bip32Error::UnknownVersion},
        {"invalid pubkey 020000000000000000000000000000000000000000000000000000000000000007",
         Bip32Error::InvalidPublicKey},
        {"invalid checksum", Bip32Error::InvalidChecksum},
    };
    // In this document "invalid" is an object holding the list, while "valid" is the list itself.
    const auto& keys = doc_.at("invalid").at("keys");
    ASSERT_EQ(keys.size(), 16u);
    for (const auto& item : keys) {
        const std::string text = item.at("key").get<std::string>();
        const std::string reason = item.at("reason").get<std::string>();
        const auto r = ExtendedPubKey::parse(text);
        ASSERT_FALSE(r) << text;
        // A bad checksum is found before the version is looked at, so an xprv text with that
        // defect still reports the checksum. Other xprv texts stop at the version.
        const bool private_form = text.starts_with("xprv") && reason != "invalid checksum";
        // The table is consulted only for keys not refused as private. at() throws on a reason it
        // lacks, so a new kind of vector fails the test instead of slipping through.
        const Bip32Error expected = private_form ? Bip32Error::PrivateKey : by_reason.at(reason);
        EXPECT_EQ(r.error(), expected) << reason << ": got " << to_string(r.error());
    }
}

// SLIP-132's example keys (m/44'/0'/0', m/49'/0'/0', m/84'/0'/0') and the first receiving
// address each one's script type gives.
TEST(Bip32, Slip132KeysDeriveTheirPublishedAddresses) {
    TVX_LOAD_VECTOR_OR_SKIP(md, "slip-0132.md");
    std::istringstream lines(md);
    std::string line;
    std::string key_text;
    std::size_t checked = 0;
    bool address_next = false;
    while (std::getline(lines, line)) {
        // The length test must come first: substr(1, 3) throws on an empty line.
        if (line.size() > 100 && line.substr(1, 3) == "pub") key_text = line;
        // Handled before the flag is set at the foot of the loop, so the label line itself is
        // never taken for the address.
        if (address_next) {
            address_next = false;
            const auto key = ExtendedPubKey::parse(key_text);
            ASSERT_TRUE(key) << key_text << ": " << to_string(key.error());
            const ExtendedKeyVersion* v = find_extended_key_version(key->version);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->prefix, key_text.substr(0, 4));
            EXPECT_EQ(v->network, KeyNetwork::Mainnet);
            // The path is relative to the account key: m stands for that key, the first 0 is the
            // receiving chain and the second its first address.
            const auto leaf = key->derive(*DerivationPath::parse("m/0/0"));
            ASSERT_TRUE(leaf);
            const Hash160 h = hash160(leaf->public_key);
            Script script;
            switch (v->hint) {
                case ScriptHint::Legacy: script = pay_to_pubkey_hash(h); break;
                case ScriptHint::NestedSegwit:
                    // The script hash covers the witness program script, not the public key, so
                    // the key is hashed twice over on this route.
                    script = pay_to_script_hash(hash160(pay_to_witness_pubkey_hash(h).span()));
                    break;
                case ScriptHint::NativeSegwit: script = pay_to_witness_pubkey_hash(h); break;
                default: FAIL() << "multisig hint for " << key_text;
            }
            EXPECT_EQ(*encode_address(script.span(), Network::Bitcoin), line) << key_text;
            ++checked;
        }
        if (line.ends_with("address:")) address_next = true;
    }
    EXPECT_EQ(checked, 3u);
}

TEST(Bip32, VersionTableGivesEachPrefix) {
    auto key = *ExtendedPubKey::parse(
        "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet"
        "8");
    ASSERT_EQ(extended_key_versions().size(), 20u);
    for (const auto& v : extended_key_versions()) {
        // Only the version changes. The private versions thus carry a public key body, and the
        // PrivateKey error below shows that the version is judged before the key bytes.
        key.version = v.version;
        const std::string text = key.to_string();
        EXPECT_EQ(text.substr(0, 4), v.prefix) << std::hex << v.version;
        const auto parsed = ExtendedPubKey::parse(text);
        if (v.is_private) {
            EXPECT_EQ(parsed.error(), Bip32Error::PrivateKey) << v.prefix;
        } else {
            ASSERT_TRUE(parsed) << v.prefix;
            EXPECT_EQ(*parsed, key);
        }
        // SLIP-132: the test-network prefixes are tpub, upub, vpub, Upub, Vpub and their private forms.
        const bool test_prefix = std::string_view("tuvUV").find(v.prefix[0]) != std::string_view::npos;
        EXPECT_EQ(v.network, test_prefix ? KeyNetwork::Testnet : KeyNetwork::Mainnet) << v.prefix;
    }
}

TEST(Bip32, DecodeChecksLengthAndDepth) {
    const auto key = *ExtendedPubKey::parse(
        "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet"
        "8");
    const auto bytes = key.encode();
    // An encoded key is 78 bytes, so this is one byte short.
    EXPECT_EQ(ExtendedPubKey::decode(ByteSpan(bytes).first(77)).error(), Bip32Error::InvalidLength);
    EXPECT_EQ(ExtendedPubKey::parse("xpub").error(), Bip32Error::InvalidLength);  // shorter than a checksum
    std::string damaged = key.to_string();
    // Both letters belong to the Base58 alphabet and the choice always changes the character, so
    // the text still decodes and only the checksum can fail.
    damaged[20] = damaged[20] == 'a' ? 'b' : 'a';
    EXPECT_EQ(ExtendedPubKey::parse(damaged).error(), Bip32Error::InvalidChecksum);
    // Base58 has no digit 0.
    EXPECT_EQ(ExtendedPubKey::parse("0pub").error(), Bip32Error::InvalidBase58);
    EXPECT_EQ(ExtendedPubKey::parse("3QJmnh").error(), Bip32Error::InvalidLength);  // empty payload
    ExtendedPubKey deep = key;
    // Depth is stored in one byte: a key at 255 is valid and decodes, but its child would need
    // 256.
    deep.depth = 255;
    EXPECT_EQ(deep.derive_child(0).error(), Bip32Error::DepthOverflow);
    EXPECT_TRUE(ExtendedPubKey::decode(deep.encode()));
}

TEST(Bip32, DerivationPaths) {
    const auto p = DerivationPath::parse("m/0/1'/2h/3H/2147483647");
    ASSERT_TRUE(p);
    // Any of the three markers sets the top bit, so 1' becomes 2147483649. The last step is the
    // largest index that fits without it.
    EXPECT_EQ(p->steps, (std::vector<std::uint32_t>{0, 1 | kHardened, 2 | kHardened, 3 | kHardened, 2147483647}));
    EXPECT_EQ(p->to_string(), "m/0/1'/2'/3'/2147483647");
    EXPECT_EQ(*DerivationPath::parse("0/5"), (DerivationPath{{0, 5}}));
    EXPECT_TRUE(DerivationPath::parse("m")->steps.empty());
    // 2147483648 would collide with the hardened bit, and 99999999999 doesn't fit 32 bits. Signs,
    // empty steps, doubled markers and trailing slashes are refused as well.
    for (const char* bad : {"", "m/", "m//1", "/1", "m/2147483648", "m/-1", "m/+1", "m/1x", "mm/1", "m/1'h", "m/'",
                            "m/99999999999", "1/"}) {
        const auto r = DerivationPath::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), Bip32Error::InvalidPath) << bad;
    }
}

TEST(Bip32, PathDerivationRefusesHardenedSteps) {
    const auto key = *ExtendedPubKey::parse(
        "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet"
        "8");
    // The plain step 0 comes first, yet the whole call fails: no partly derived key is returned.
    EXPECT_EQ(key.derive(*DerivationPath::parse("m/0/1h")).error(), Bip32Error::HardenedDerivation);
    const auto two = key.derive(*DerivationPath::parse("m/0/1"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, *key.derive_child(0)->derive_child(1));
    EXPECT_EQ(two->depth, 2);
    EXPECT_STREQ(to_string(Bip32Error::HardenedDerivation), "hardened derivation needs the private key");
}

}  // namespace
}  // namespace tarvenix::bitcoin
