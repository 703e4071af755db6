/*
 * Runs descriptor parsing, script derivation and SLIP-132 key conversion against the BIP and SLIP
 * vectors and against keys built in the tests. The vector tests load their text first, then pass
 * rows to derive_addresses_from_descriptor or Descriptor::parse and compare script hex or
 * addresses. Rows that hold a private key are not skipped: they go to expect_refused, because this
 * watch-only code must reject them without echoing the key. The Slip132 tests build their inputs
 * with with_version, which swaps the version bytes of a known good key so that the prefix alone
 * decides the outcome.
 */
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"
#include "bitcoin/address.hpp"
#include "bitcoin/base58.hpp"
#include "bitcoin/bip32.hpp"
#include "watch_only/descriptor/derivation.hpp"
#include "watch_only/descriptor/output_descriptor.hpp"
#include "watch_only/descriptor/slip132.hpp"

namespace tarvenix::watch_only::descriptor {
namespace {

using bitcoin::Network;
using Json = nlohmann::json;

// The account keys of the SLIP-132 example (m/44'/0'/0', m/49'/0'/0', m/84'/0'/0').
constexpr const char* kXpub =
    "xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj";
// generate_descriptor_from_xpub picks the script type from the key's version bytes, so this form
// leads to sh(wpkh(...)) where kXpub leads to pkh(...).
constexpr const char* kYpub =
    "ypub6Ww3ibxVfGzLrAH1PNcjyAWenMTbbAosGNB6VvmSEgytSER9azLDWCxoJwW7Ke7icmizBMXrzBx9979FfaHxHcrArf3zbeJJJUZPf663zsP";
// Leads to wpkh(...). Its body is also reused under other version bytes wherever a test needs a
// valid key with a chosen prefix.
constexpr const char* kZpub =
    "zpub6rFR7y4Q2AijBEqTUquhVz398htDFrtymD9xYYfG1m4wAcvPhXNfE3EfH1r1ADqtfSdVCToUG868RvUUkgDKf31mGDtKsAYz2oz2AGutZYs";

// The key re-encoded with another version.
std::string with_version(const std::string& key, std::uint32_t version, std::size_t length = bitcoin::kExtendedKeySize) {
    // The decode result is dereferenced unchecked, so the key passed in must be valid Base58Check
    // of full length. Malformed text has to be given to the code under test directly, as
    // ErrorTexts does.
    auto payload = *bitcoin::base58check_decode(key, bitcoin::kExtendedKeySize);
    // The version is stored big-endian in the first four bytes: 0x049d7cb2 is shifted by 24, 16, 8
    // and 0 and becomes 04 9d 7c b2.
    for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
    // A shorter length cuts the payload before the checksum is computed again, so the result is
    // well-formed Base58Check that fails on size alone. With length 3 even the last version byte
    // is gone.
    payload.resize(length);
    return bitcoin::base58check_encode(payload);
}

// The checked at() throws on an index past the end, so a short result fails the test instead of
// reading beyond the vector.
std::string hex_of(const std::vector<bitcoin::Script>& scripts, std::size_t i) { return to_hex(scripts.at(i).span()); }

// Derives one script at the index and encodes it for the network. A failed derivation, or a script
// that has no address form, gives an empty string, which then fails the caller's comparison.
std::string first_address(const std::string& descriptor, std::uint32_t index, Network network) {
    auto scripts = derive_addresses_from_descriptor(descriptor, index, 1);
    // EXPECT is needed here because the ASSERT macros return without a value and cannot be used in
    // a function that returns a string; the explicit return below does that job.
    EXPECT_TRUE(scripts) << descriptor << ": " << (scripts ? "" : scripts.error().to_string());
    if (!scripts) return {};
    return bitcoin::encode_address(scripts->at(0).span(), network).value_or("");
}

// A text with a private key: a WIF key or an extended private key.
bool has_private_key(const std::string& text) {
    // Matches 51 or 52 characters starting with 5, K, L or c. The delimiters on both sides stop a
    // match from beginning or ending inside a longer Base58 string such as an extended public key.
    static const std::regex wif("(^|[(,\\]])[5KLc][1-9A-HJ-NP-Za-km-z]{50,51}([),/]|$)");
    // The substring test covers the extended private forms such as xprv and tprv, which are too
    // long for the WIF pattern.
    return text.find("prv") != std::string::npos || std::regex_search(text, wif);
}

// Refused, and the error does not repeat any key of the text.
void expect_refused(const std::string& descriptor) {
    // Asks for scripts rather than just parsing, so a refusal counts whether it comes from the
    // parser or from the derivation step.
    auto r = derive_addresses_from_descriptor(descriptor, 0, 3);
    // A failure here leaves this helper but not the calling test, so a loop over vector rows still
    // goes on to the next row.
    ASSERT_FALSE(r) << descriptor;
    const std::string text = r.error().to_string();
    // Fifty Base58 characters in a row is below the length of a WIF key (51 or 52) and of an
    // extended key (111), so either one quoted whole in the message would be found.
    static const std::regex key("[1-9A-HJ-NP-Za-km-z]{50,}");
    EXPECT_FALSE(std::regex_search(text, key)) << text;
}

TEST(Descriptor, Bip380Checksums) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "descriptors.json");
    // The auto copy matters: the parsed document is a temporary, and a reference into it would
    // dangle after this statement.
    const auto cases = Json::parse(text)["bip380"]["checksum"]["cases"];
    // A missing member reads as null, which counts as empty, so this stops the loop below from
    // passing with nothing checked.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string d = c["descriptor"];
        // Compares in both directions: a valid checksum must parse and an invalid one must not.
        EXPECT_EQ(Descriptor::parse(d).has_value(), c["valid"].get<bool>()) << d;
    }
}

TEST(Descriptor, Bip380KeyExpressions) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "descriptors.json");
    const auto keys = Json::parse(text)["bip380"]["key_expressions"];
    for (const auto& k : keys["valid"]) {
        // The parser takes whole descriptors, so a bare key expression is wrapped in pk(), which
        // takes a single key.
        const std::string d = "pk(" + k["key_expression"].get<std::string>() + ")";
        // The vector rows carry no flag for private keys; the word in their description decides
        // which outcome is expected.
        if (k["description"].get<std::string>().find("private") != std::string::npos) {
            expect_refused(d);
        } else {
            EXPECT_TRUE(Descriptor::parse(d)) << d;
        }
    }
    for (const auto& k : keys["invalid"]) expect_refused("pk(" + k["key_expression"].get<std::string>() + ")");
}

TEST(Descriptor, ScriptVectorsOfBip381To386) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "descriptors.json");
    const auto all = Json::parse(text);
    // Counts the rows that really reached the script comparison, since rows with private keys
    // leave the loop early. The check at the end fails if too few public rows were compared.
    int derived = 0;
    for (const char* bip : {"bip381", "bip382", "bip383", "bip385", "bip386"}) {
        for (const auto& row : all[bip]["valid"]) {
            const std::string d = row["descriptor"];
            if (has_private_key(d)) {
                expect_refused(d);
                continue;
            }
            const auto& expected = row["scripts"];
            const auto scripts = derive_addresses_from_descriptor(d, 0, static_cast<std::uint32_t>(expected.size()));
            ASSERT_TRUE(scripts) << d << ": " << scripts.error().to_string();
            // The requested count applies to ranged descriptors alone. A ranged row with three
            // expected scripts must give three, while a row without a wildcard must give one.
            ASSERT_EQ(scripts->size(), row["ranged"].get<bool>() ? expected.size() : 1u) << d;
            for (std::size_t i = 0; i < scripts->size(); ++i) EXPECT_EQ(hex_of(*scripts, i), expected[i]) << d;
            ++derived;
        }
        for (const auto& row : all[bip]["invalid"]) expect_refused(row["descriptor"]);
    }
    EXPECT_GE(derived, 10);
}

TEST(Descriptor, Bip389MultipathExpansions) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "descriptors.json");
    const auto all = Json::parse(text)["bip389"];
    for (const auto& row : all["valid"]) {
        const std::string d = row["descriptor"];
        if (has_private_key(d)) {
            expect_refused(d);
            continue;
        }
        // Starts at index 5 with two indexes, so a derivation that ignored the start index would
        // not agree with itself by accident at 0.
        auto whole = derive_addresses_from_descriptor(d, 5, 2);
        ASSERT_TRUE(whole) << d << ": " << whole.error().to_string();
        std::vector<bitcoin::Script> expanded;
        for (const auto& e : row["expands_to"]) {
            auto part = derive_addresses_from_descriptor(e.get<std::string>(), 5, 2);
            ASSERT_TRUE(part) << e;
            expanded.insert(expanded.end(), part->begin(), part->end());
        }
        // Order is part of the check. For two expansions with a wildcard the result must be path
        // one at 5 and 6, then path two at 5 and 6.
        EXPECT_EQ(*whole, expanded) << d;
    }
    for (const auto& row : all["invalid"]) expect_refused(row["descriptor"]);
}

TEST(Descriptor, Bip32PublicDerivation) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "bip32.json");
    const auto all = Json::parse(text);
    int checked = 0;
    for (const auto& vector : all["valid"]) {
        const auto& chain = vector["chains"];
        for (std::size_t i = 0; i < chain.size(); ++i) {
            std::string path;
            // Takes each chain entry as a parent and grows the path one step at a time towards the
            // later entries, so multi-step derivations are tested as well as direct children.
            for (std::size_t j = i + 1; j < chain.size(); ++j) {
                const auto step = chain[j]["indices"].back().get<std::uint64_t>();
                const std::string parent = chain[i]["ext_pub"];
                if (step >= bitcoin::kHardened) {
                    // The public key alone cannot take a hardened step.
                    auto r = derive_addresses_from_descriptor("pk(" + parent + path + "/" +
                                                                  std::to_string(step - bitcoin::kHardened) + "h)",
                                                              0, 1);
                    // Stored hardened steps include the 2^31 offset, so 2147483649 is written as
                    // "/1h". The refusal must carry the derivation prefix, which shows that the
                    // descriptor itself was parsed.
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error().to_string().rfind("Derive descriptor error: ", 0), 0u);
                    // Deeper entries would all contain this hardened step, so nothing further can
                    // be derived from this parent.
                    break;
                }
                path += "/" + std::to_string(step);
                auto scripts = derive_addresses_from_descriptor("pk(" + parent + path + ")", 0, 1);
                ASSERT_TRUE(scripts) << scripts.error().to_string();
                const auto child = bitcoin::ExtendedPubKey::parse(chain[j]["ext_pub"].get<std::string>());
                ASSERT_TRUE(child);
                // The pk() script is a push of 33 bytes (0x21), the compressed key, and
                // OP_CHECKSIG (0xac), so the child key from the vector can be compared directly.
                EXPECT_EQ(hex_of(*scripts, 0), "21" + to_hex(child->public_key) + "ac");
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 5);
    for (const auto& k : all["invalid"]["keys"]) expect_refused("pk(" + k["key"].get<std::string>() + ")");
}

TEST(Descriptor, WalletPathsOfBip49Bip84Bip86) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "bip_wallet_paths.json");
    const auto all = Json::parse(text);
    struct Case {
        const char* bip;
        Network network;
    };
    for (const Case c : {Case{"bip49", Network::Testnet}, Case{"bip84", Network::Bitcoin}, Case{"bip86", Network::Bitcoin}}) {
        // The vectors are either a list of wallets or a single object; for a list, the first
        // wallet is used.
        const auto& v = all[c.bip]["vectors"].is_array() ? all[c.bip]["vectors"][0] : all[c.bip]["vectors"];
        const std::string account = v["account_xpub"];
        // The number fills the step before the wildcard: 0 for receiving addresses and 1 for
        // change.
        for (const auto& [chain, change] : {std::pair{"receive", 0}, std::pair{"change", 1}}) {
            // BIP86 keys are plain xpubs: the taproot descriptor is written by hand.
            const std::string d = std::string(c.bip) == "bip86"
                                      ? "tr(" + account + "/" + std::to_string(change) + "/*)"
                                      : *generate_descriptor_from_xpub(account, change);
            // The listed addresses are consecutive from index 0, so the position in the list is
            // the derivation index.
            std::uint32_t index = 0;
            for (const auto& entry : v[chain]) EXPECT_EQ(first_address(d, index++, c.network), entry["address"]) << d;
        }
    }
}

TEST(Slip132, ExampleKeysGiveTheirFirstAddresses) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "slip-0132.md");
    for (const auto& [key, address] : {std::pair{kXpub, "1LqBGSKuX5yYUonjxT5qGfpUsXKYYWeabA"},
                                       std::pair{kYpub, "37VucYSaXLCAsxYyAPfbSi9eh4iEcbShgf"},
                                       std::pair{kZpub, "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu"}}) {
        // Ties the constants in this test to the loaded document, so a mistyped key or address is
        // reported as such and not as a derivation failure.
        ASSERT_NE(text.find(key), std::string::npos);
        ASSERT_NE(text.find(address), std::string::npos);
        const auto descriptors = descriptors_from_xpub(key, Network::Bitcoin);
        ASSERT_TRUE(descriptors);
        EXPECT_EQ(first_address((*descriptors)[0], 0, Network::Bitcoin), address);
    }
}

TEST(Slip132, EveryPrefixOfTheTable) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "slip-0132.md");
    using K = Slip132Error::Kind;
    // An empty error means the prefix is accepted and returned unchanged; otherwise the given kind
    // is required.
    struct Row {
        std::uint32_t version;
        std::optional<K> error;
    };
    const Row rows[] = {
        {0x0488b21e, {}}, {0x049d7cb2, {}}, {0x04b24746, {}}, {0x043587cf, {}}, {0x044a5262, {}}, {0x045f1cf6, {}},
        {0x0488ade4, K::XprivUnsupported}, {0x049d7878, K::XprivUnsupported}, {0x04b2430c, K::XprivUnsupported},
        {0x04358394, K::XprivUnsupported}, {0x044a4e28, K::XprivUnsupported}, {0x045f18bc, K::XprivUnsupported},
        {0x0295b43f, K::XpubMultisigUnsupported}, {0x0295b005, K::XpubMultisigUnsupported},
        {0x02aa7ed3, K::XpubMultisigUnsupported}, {0x02aa7a99, K::XpubMultisigUnsupported},
        {0x024289ef, K::XpubMultisigUnsupported}, {0x024285b5, K::XpubMultisigUnsupported},
        {0x02575483, K::XpubMultisigUnsupported}, {0x02575048, K::XpubMultisigUnsupported},
        {0x038f332e, K::UnknownSlip32Prefix},
    };
    for (const auto& row : rows) {
        char hex[16];
        // Eight padded digits keep the leading zero, as the table in the document writes it. Ten
        // characters and the terminator fit in the buffer.
        std::snprintf(hex, sizeof hex, "0x%08x", row.version);
        EXPECT_NE(text.find(hex), std::string::npos) << hex;
        const auto r = extract_slip132_prefix(with_version(kXpub, row.version));
        if (row.error) {
            ASSERT_FALSE(r) << hex;
            EXPECT_EQ(r.error().kind(), *row.error) << hex;
        } else {
            // A failure turns into 0, which equals none of the versions in the table, so it cannot
            // pass as success.
            EXPECT_EQ(r.value_or(0), row.version) << hex;
        }
    }
}

// The script type moves from the key prefix into the descriptor wrapper, and the key inside is
// rewritten with a plain xpub or tpub version, so the expected strings are built from re-versioned
// keys.
TEST(Slip132, DescriptorTemplates) {
    const std::string xpub_form = bitcoin::ExtendedPubKey::parse(kXpub)->to_string();
    const std::string y_as_x = with_version(kYpub, 0x0488b21e);
    const std::string z_as_x = with_version(kZpub, 0x0488b21e);
    EXPECT_EQ(generate_descriptor_from_xpub(kXpub, 0).value_or(""), "pkh(" + xpub_form + "/0/*)");
    EXPECT_EQ(generate_descriptor_from_xpub(kYpub, 0).value_or(""), "sh(wpkh(" + y_as_x + "/0/*))");
    EXPECT_EQ(generate_descriptor_from_xpub(kZpub, 1).value_or(""), "wpkh(" + z_as_x + "/1/*)");
    // A testnet key must keep its network: the version 0x045f1cf6 becomes 0x043587cf and not the
    // mainnet 0x0488b21e.
    const std::string vpub = with_version(kZpub, 0x045f1cf6);
    EXPECT_EQ(generate_descriptor_from_xpub(vpub, 0).value_or(""), "wpkh(" + with_version(kZpub, 0x043587cf) + "/0/*)");
    const auto pair = descriptors_from_xpub(kZpub, Network::Bitcoin);
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)[1], "wpkh(" + z_as_x + "/1/*)");
}

TEST(Slip132, ErrorTexts) {
    const std::string tpub = with_version(kXpub, 0x043587cf);
    struct Case {
        std::string key;
        Network network;
        std::string text;
    };
    const Case cases[] = {
        {with_version(kZpub, 0x04b2430c), Network::Bitcoin, "Xpub parse error: Extended private keys are unsupported"},
        {with_version(kZpub, 0x02aa7ed3), Network::Bitcoin,
         "Xpub parse error: Extended public keys for multisig are unsupported. Use descriptors instead"},
        {with_version(kXpub, 0x01020304), Network::Bitcoin, "Xpub parse error: Unknown SLIP-132 prefix"},
        {tpub, Network::Bitcoin, "The inserted Xpub does not operate in this network: " + tpub},
        {kXpub, Network::Signet, std::string("The inserted Xpub does not operate in this network: ") + kXpub},
        {with_version(kXpub, 0x0488b21e, 3), Network::Bitcoin, "Xpub parse error: BIP32 error: extended key is not 78 bytes"},
        {"not base58 0OIl", Network::Bitcoin, "Xpub parse error: Base58 error: " +
                                                  std::string(bitcoin::to_string(bitcoin::Base58Error::InvalidCharacter))},
    };
    // The text is compared whole, then again through into_watch_only, which must keep it and add
    // just the outer prefix.
    for (const auto& c : cases) {
        const auto r = descriptors_from_xpub(c.key, c.network);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(r.error().into_watch_only().to_string(), "Invalid descriptor: " + c.text);
    }
    // The same key that was refused for Bitcoin passes for Signet, so the earlier error came from
    // the network pairing and not from the key.
    EXPECT_TRUE(descriptors_from_xpub(tpub, Network::Signet));
}

TEST(Descriptor, MultipathRangesAndIndexes) {
    const std::string base = with_version(kZpub, 0x0488b21e);
    const auto both = derive_addresses_from_descriptor("wpkh(" + base + "/<0;1>/*)", 100, 100);
    ASSERT_TRUE(both);
    // The count is per path: two paths times 100 indexes. Positions 0 to 99 hold path 0 and 100 to
    // 199 hold path 1, each starting at index 100.
    ASSERT_EQ(both->size(), 200u);
    EXPECT_EQ(both->at(0), derive_addresses_from_descriptor("wpkh(" + base + "/0/*)", 100, 1)->at(0));
    EXPECT_EQ(both->at(100), derive_addresses_from_descriptor("wpkh(" + base + "/1/*)", 100, 1)->at(0));
    EXPECT_NE(both->at(0), both->at(1));

    const auto fixed = derive_addresses_from_descriptor("wpkh(" + base + "/<0;1>/7)", 100, 100);
    ASSERT_TRUE(fixed);
    // Without a wildcard the start and count have no effect, and each of the two paths gives one
    // script.
    EXPECT_EQ(fixed->size(), 2u);

    // Covers both places for a hardened step: the wildcard itself and a fixed step before it.
    for (const std::string& d : {"wpkh(" + base + "/*h)", "wpkh(" + base + "/1h/*)"}) {
        const auto r = derive_addresses_from_descriptor(d, 0, 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Derive descriptor error: hardened derivation needs the private key");
    }
    // Indexes from 2^31 up would be hardened children: an error, never another key.
    const auto high = derive_addresses_from_descriptor("wpkh(" + base + "/*)", 0x7fffffff, 2);
    // The range covers 2147483647, the last normal index, and 2147483648. The valid first half is
    // not returned; the whole call fails.
    ASSERT_FALSE(high);
    EXPECT_EQ(high.error().kind(), DescriptorError::Kind::DeriveDescriptorError);
}

TEST(Descriptor, RefusedForms) {
    for (const std::string d :
         {"combo(0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600)", "pk()", "wpkh(",
          "raw(deadbeef)x", "raw(dea)",
          // an odd number of hexadecimal digits
          "tr(a34b99f22c790c5a36db0624e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd)", "sh(wpkh(0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600)",
          "tr(a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd,{pk(669b8afcec803a0d323e9a17f3ea8e68e8abe5a278020a929adbec52421adbd0)})",
          "multi(1,0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600)#00000000"}) {
        const auto r = derive_addresses_from_descriptor(d, 0, 1);
        ASSERT_FALSE(r) << d;
        // This prefix marks a failure to parse, as opposed to the "Derive descriptor error: " that
        // a well-formed descriptor gives when its keys cannot be derived.
        EXPECT_EQ(r.error().to_string().rfind("Miniscript error: ", 0), 0u) << d;
    }
}

}  // namespace
}  // namespace tarvenix::watch_only::descriptor
