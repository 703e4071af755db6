/*
 * Checks address decoding and encoding against shared vector files and hand-picked strings. The
 * vector tests parse JSON rows, decode each address for a network and compare the resulting script
 * bytes, then encode the script back where the row allows it. The remaining tests pin down which
 * error a bad address gives, how networks share prefixes and which scripts have no address. The
 * tests keep no state between them, so they can run in any order.
 */
#include "bitcoin/address.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"
#include "bitcoin/base58.hpp"
#include "bitcoin/bech32.hpp"

namespace tarvenix::bitcoin {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

// Maps the chain names of the vector files. An unknown name marks the test as failed but still
// returns a network, so the remaining rows are run.
Network chain_network(const std::string& chain) {
    if (chain == "main") return Network::Bitcoin;
    if (chain == "test") return Network::Testnet;
    if (chain == "testnet4") return Network::Testnet4;
    if (chain == "signet") return Network::Signet;
    if (chain == "regtest") return Network::Regtest;
    ADD_FAILURE() << "unknown chain " << chain;
    return Network::Bitcoin;
}

// Swaps upper and lower case of ASCII letters; digits stay as they are, since they have no case.
std::string flip_case(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A row holds the text, its payload in hex and a metadata object. For addresses the payload is the
// output script, and the text must survive a round trip through it.
TEST(Address, KeyIoValidRows) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "key_io_valid.json");
    const auto doc = nlohmann::json::parse(text);
    std::size_t addresses = 0;
    for (const auto& row : doc) {
        const std::string s = row.at(0).get<std::string>();
        const auto& meta = row.at(2);
        const Network net = chain_network(meta.at("chain").get<std::string>());
        if (meta.at("isPrivkey").get<bool>()) {
            // WIF private keys are not parsed: the node never holds private keys. They must
            // not pass for addresses either.
            EXPECT_FALSE(decode_address(s, net)) << s;
            continue;
        }
        ++addresses;
        const Bytes script = hex(row.at(1).get<std::string>());
        const auto decoded = decode_address(s, net);
        // Stops the test here on failure, because the checks below dereference the result.
        ASSERT_TRUE(decoded) << s << ": " << to_string(decoded.error());
        EXPECT_EQ(decoded->bytes(), script) << s;
        EXPECT_EQ(*encode_address(script, net), s);
        EXPECT_EQ(*decode_address_any_network(s), Script(script)) << s;
        // Bech32 reads in either case, Base58 only as written.
        const bool case_flip = meta.value("tryCaseFlip", false);
        // In Base58 case carries value, so the flipped text is a different string and must fail;
        // rows that do not mention tryCaseFlip are expected to fail as well.
        const auto flipped = decode_address(flip_case(s), net);
        EXPECT_EQ(flipped.has_value(), case_flip) << s;
        if (flipped) {
            EXPECT_EQ(flipped->bytes(), script) << s;
        }
    }
    // Guards against rows being skipped unnoticed, for instance if key rows and address rows were
    // told apart wrongly.
    EXPECT_EQ(addresses, 54u);
}

// These strings must fail with each network's prefixes and also when the network is left open, so
// that no lookup order lets one through.
TEST(Address, KeyIoInvalidRowsFailOnEveryNetwork) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "key_io_invalid.json");
    const auto doc = nlohmann::json::parse(text);
    ASSERT_FALSE(doc.empty());
    for (const auto& row : doc) {
        const std::string s = row.at(0).get<std::string>();
        for (const Network net : kAllNetworks) EXPECT_FALSE(decode_address(s, net)) << s;
        EXPECT_FALSE(decode_address_any_network(s)) << s;
    }
}

TEST(Address, Bech32VectorAddressesOnTheirNetworks) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "bech32.json");
    const auto doc = nlohmann::json::parse(text);
    const auto& list = doc.at("segwit_addresses_bip350");
    for (const auto& item : list.at("valid")) {
        const std::string s = item.at("address").get<std::string>();
        // The valid vectors use the prefixes "bc" and "tb" in either case, so the first letter is
        // enough to choose the network.
        const Network net = (s[0] == 't' || s[0] == 'T') ? Network::Testnet : Network::Bitcoin;
        const auto script = decode_address(s, net);
        ASSERT_TRUE(script) << s;
        EXPECT_EQ(script->bytes(), hex(item.at("scriptPubKey").get<std::string>()));
    }
    for (const auto& item : list.at("invalid")) {
        const std::string s = item.at("address").get<std::string>();
        for (const Network net : kAllNetworks) EXPECT_FALSE(decode_address(s, net)) << s;
    }
}

// A bad address can break several rules at once, so the expected error also fixes the order in
// which the checks run.
TEST(Address, ErrorsFollowCoresDecodingOrder) {
    struct Case {
        const char* text;
        Network network;
        AddressError error;
    };
    // Text that does not start with the network's own Bech32 prefix is judged as Base58. A "tb1"
    // address on mainnet therefore gives InvalidEncoding, because it contains 0, a character
    // outside the Base58 alphabet. Base58 text with a good checksum but another network's version
    // byte gives UnknownBase58Prefix. Later rows have the right prefix and fail on the checksum,
    // its variant, the witness version, the program size or the padding.
    const Case cases[] = {
        {"", Network::Bitcoin, AddressError::InvalidBase58Checksum},  // empty Base58 decodes, no checksum
        {"0OIl", Network::Bitcoin, AddressError::InvalidEncoding},
        {"1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9M", Network::Bitcoin, AddressError::InvalidBase58Checksum},
        {"mzK2FFDEhxqHcmrJw1ysqFkVyhUULo45hZ", Network::Bitcoin, AddressError::UnknownBase58Prefix},
        {"1FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2mo", Network::Testnet, AddressError::UnknownBase58Prefix},
        {"tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", Network::Bitcoin, AddressError::InvalidEncoding},
        {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", Network::Regtest, AddressError::InvalidEncoding},
        {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", Network::Bitcoin, AddressError::InvalidBech32},
        {"bc1gmk9yu", Network::Bitcoin, AddressError::EmptyBech32Data},
        {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", Network::Bitcoin, AddressError::V0RequiresBech32},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", Network::Bitcoin,
         AddressError::V1RequiresBech32m},
        {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", Network::Bitcoin, AddressError::InvalidV0ProgramSize},
        {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", Network::Bitcoin,
         AddressError::InvalidWitnessVersion},
        {"bc1pw5dgrnzv", Network::Bitcoin, AddressError::InvalidProgramSize},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", Network::Bitcoin,
         AddressError::InvalidPadding},
    };
    for (const auto& c : cases) {
        const auto r = decode_address(c.text, c.network);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text << ": " << to_string(r.error());
    }
    // Pins the wording itself, so changing the message breaks this test.
    EXPECT_STREQ(to_string(AddressError::V0RequiresBech32), "Version 0 witness address must use Bech32 checksum");
}

// Here the prefix is recognised and a later check has to refuse the address, which separates these
// errors from those for an unknown prefix.
TEST(Address, KnownPrefixWithTheWrongLengthOrHrp) {
    // Version 0x05 with a 19-byte hash.
    Bytes short_payload(20, 0x11);
    // The payload counts the version byte, so 20 bytes leave 19 for the hash, one short of the 20
    // a script hash needs.
    short_payload[0] = 0x05;
    EXPECT_EQ(decode_address(base58check_encode(short_payload), Network::Bitcoin).error(),
              AddressError::InvalidBase58Length);
    // A regtest address read on mainnet starts with "bc" and so is judged as Bech32.
    const std::string regtest = *segwit_encode("bcrt", 0, Bytes(20, 0x22));
    EXPECT_EQ(decode_address(regtest, Network::Bitcoin).error(), AddressError::WrongHrp);
    // The same text is good on its own network, which shows that the failure above came from the
    // network and not from the string.
    const auto script = decode_address(regtest, Network::Regtest);
    ASSERT_TRUE(script);
    EXPECT_EQ(*encode_address(script->span(), Network::Regtest), regtest);
    EXPECT_EQ(*decode_address_any_network(regtest), *script);
}

// The test networks overlap: Testnet, Testnet4 and Signet read the same "tb" addresses. Regtest
// has a Bech32 prefix of its own but shares the Base58 version bytes, so an address alone does not
// always tell its network.
TEST(Address, NetworksSharePrefixes) {
    EXPECT_EQ(address_prefixes(Network::Testnet4).hrp, "tb");
    EXPECT_EQ(address_prefixes(Network::Signet).script_hash, 0xc4);
    EXPECT_EQ(address_prefixes(Network::Regtest).hrp, "bcrt");
    EXPECT_EQ(address_prefixes(Network::Regtest).pubkey_hash, 0x6f);
    const std::string tb = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
    for (const Network net : {Network::Testnet, Network::Testnet4, Network::Signet})
        EXPECT_TRUE(decode_address(tb, net));
    EXPECT_FALSE(decode_address(tb, Network::Regtest));
    // Base58 test addresses are regtest addresses too.
    EXPECT_TRUE(decode_address("mzK2FFDEhxqHcmrJw1ysqFkVyhUULo45hZ", Network::Regtest));
}

// Such scripts can appear in outputs, so the encoder must answer with NoAddressForm and not invent
// a text. The version 0 case fails on length, as that version allows programs of 20 or 32 bytes.
TEST(Address, ScriptsWithoutAnAddress) {
    const char* scripts[] = {
        "2103b0da749730dc9b4b1f4a14d6902877a92541f5368778853d9c4a0cb7802dcfb2ac",  // P2PK
        "6a00",                                                                    // null data
        "0015000000000000000000000000000000000000000000",                          // v0, 21 bytes
        "",
    };
    for (const char* s : scripts)
        EXPECT_EQ(encode_address(hex(s), Network::Bitcoin).error(), AddressError::NoAddressForm) << s;
}

}  // namespace
}  // namespace tarvenix::bitcoin
