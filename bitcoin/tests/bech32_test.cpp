/*
 * Tests Bech32 and Bech32m coding and the segwit address layer built on them. The fixture loads
 * one JSON vector file, and its tests decode the listed strings, compare variant or script, and
 * encode the result again. The other tests need no file: they match hand-written strings and
 * encoder arguments with the exact error expected. Helper functions turn vector entries into input
 * text and decoded addresses into scripts.
 */
#include "bitcoin/bech32.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"

namespace tarvenix::bitcoin {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

// The exact input bytes: 'bytes_hex' where the text cannot carry them.
std::string input_of(const nlohmann::json& item) {
    // Raw bytes take precedence, since JSON text cannot hold some invalid inputs faithfully.
    // Otherwise the text is under "string" or, in the address lists, under "address".
    if (item.contains("bytes_hex")) {
        const Bytes b = hex(item.at("bytes_hex").get<std::string>());
        return std::string(b.begin(), b.end());
    }
    return item.contains("string") ? item.at("string").get<std::string>() : item.at("address").get<std::string>();
}

// The encoder writes lower case, so upper-case vectors have to be lowered before comparing with
// its output.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The witness output script of a decoded address: version opcode, push of the program.
Bytes script_of(const SegwitAddress& a) {
    // Version 0 is the opcode 0x00, while versions 1 to 16 are 0x51 to 0x60. A program has at most
    // 40 bytes, so its length serves directly as the push opcode.
    Bytes s{static_cast<std::uint8_t>(a.version == 0 ? 0 : 0x50 + a.version),
            static_cast<std::uint8_t>(a.program.size())};
    s.insert(s.end(), a.program.begin(), a.program.end());
    return s;
}

class Bech32Vectors : public ::testing::Test {
protected:
    void SetUp() override {
        TVX_LOAD_VECTOR_OR_SKIP(text, "bech32.json");
        doc_ = nlohmann::json::parse(text);
    }
    // Parsed again for each test, because GoogleTest builds a new fixture object every time.
    nlohmann::json doc_;
};

// Decoding must report the variant of the section a string is listed in, and encoding with that
// variant must give the same text back.
TEST_F(Bech32Vectors, ValidStringsDecodeToTheirVariantAndReEncode) {
    const std::pair<const char*, Bech32Variant> sections[] = {{"bech32", Bech32Variant::Bech32},
                                                              {"bech32m", Bech32Variant::Bech32m}};
    for (const auto& [name, variant] : sections) {
        const auto& valid = doc_.at(name).at("valid");
        ASSERT_FALSE(valid.empty());
        for (const auto& item : valid) {
            const std::string s = input_of(item);
            const auto d = bech32_decode(s);
            ASSERT_TRUE(d) << s << ": " << to_string(d.error());
            EXPECT_EQ(d->variant, variant) << s;
            EXPECT_EQ(*bech32_encode(d->hrp, d->values, variant), lower(s));
            // No string is valid in both variants: flipping one checksum character breaks it.
            std::string flipped = s;
            // The replacement differs from the old character in value, not just in case. In an
            // upper-case string it also mixes cases, which is a reason for refusal too.
            flipped.back() = flipped.back() == 'q' || flipped.back() == 'Q' ? 'p' : 'q';
            EXPECT_FALSE(bech32_decode(flipped)) << flipped;
        }
    }
}

TEST_F(Bech32Vectors, InvalidStringsAreRejected) {
    for (const char* name : {"bech32", "bech32m"}) {
        const auto& invalid = doc_.at(name).at("invalid");
        ASSERT_FALSE(invalid.empty());
        for (const auto& item : invalid) {
            const std::string s = input_of(item);
            // Any error will do here; the exact kinds are checked in ErrorKinds. The vector's own
            // reason is printed to explain a failure.
            EXPECT_FALSE(bech32_decode(s)) << s << " (" << item.at("reason").get<std::string>() << ")";
        }
    }
}

// Both lists are run through the same decoder, so entries from the older one that use the wrong
// checksum for their version need separate treatment.
TEST_F(Bech32Vectors, SegwitAddressesAfterBip350) {
    for (const char* list : {"segwit_addresses_bip173", "segwit_addresses_bip350"}) {
        for (const auto& item : doc_.at(list).at("valid")) {
            const std::string s = input_of(item);
            const auto a = segwit_decode(s);
            if (item.contains("status_after_bip350")) {
                // Versions 1+ with a Bech32 checksum: valid under BIP173, refused since BIP350.
                ASSERT_FALSE(a) << s;
                EXPECT_EQ(a.error(), Bech32Error::WrongVariant) << s;
                continue;
            }
            ASSERT_TRUE(a) << s << ": " << to_string(a.error());
            // Compares the full output script, which covers the version and the program together.
            EXPECT_EQ(script_of(*a), hex(item.at("scriptPubKey").get<std::string>())) << s;
            EXPECT_EQ(*segwit_encode(a->hrp, a->version, a->program), lower(s));
        }
        for (const auto& item : doc_.at(list).at("invalid")) {
            const std::string s = input_of(item);
            const auto a = segwit_decode(s);
            // Addresses of an unknown hrp decode here; a network that expects "bc" or "tb"
            // rejects them.
            const bool rejected = !a || (a->hrp != "bc" && a->hrp != "tb");
            EXPECT_TRUE(rejected) << s << " (" << item.at("reason").get<std::string>() << ")";
        }
    }
}

// The program comes from decoding the address itself, so this is a round trip. The text is
// compared without lowering it, so these examples have to be in lower case.
TEST_F(Bech32Vectors, Bip173ExamplesEncodeFromTheirKey) {
    const auto& ex = doc_.at("bip173_examples");
    // Fixes the number of examples, so that an emptied list cannot pass by running no checks.
    ASSERT_EQ(ex.at("addresses").size(), 4u);
    for (const auto& item : ex.at("addresses")) {
        const std::string s = item.at("address").get<std::string>();
        const auto a = segwit_decode(s);
        ASSERT_TRUE(a) << s;
        EXPECT_EQ(*segwit_encode(a->hrp, a->version, a->program), s);
    }
}

TEST(Bech32, ErrorKinds) {
    struct Case {
        std::string text;
        Bech32Error error;
    };
    // The 91 characters are one over the limit of 90, and that is reported before the missing
    // separator. "li1dgmt3" does contain a 1, but just five characters follow it, fewer than the
    // six of a checksum, so it counts as having no separator. In "x1b4n0q5v" the letter b is
    // outside the data alphabet.
    const Case cases[] = {
        {std::string(91, 'q'), Bech32Error::TooLong},
        {"a1 qqqqqq", Bech32Error::InvalidCharacter},
        {"A1g7sgd8", Bech32Error::MixedCase},
        {"pzry9x0s0muk", Bech32Error::NoSeparator},
        {"li1dgmt3", Bech32Error::NoSeparator},
        {"1pzry9x0s0muk", Bech32Error::EmptyHrp},
        {"x1b4n0q5v", Bech32Error::InvalidDataCharacter},
        {"a12uel5m", Bech32Error::InvalidChecksum},
    };
    for (const auto& c : cases) {
        const auto r = bech32_decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text << ": " << to_string(r.error());
    }
}

TEST(Bech32, SegwitErrorKinds) {
    struct Case {
        const char* text;
        Bech32Error error;
    };
    // The order of checks matters here. Both strings starting with "BC13" carry version 17, but
    // the first has a Bech32 checksum and fails on the variant before its version is judged.
    // "bc1pw5dgrnzv" holds a program of one byte, below the minimum of two. The two padding rows
    // differ: one has too many padding bits, the other has padding bits that are not zero.
    const Case cases[] = {
        {"bc1gmk9yu", Bech32Error::EmptyData},
        {"BC13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KN40WF2", Bech32Error::WrongVariant},
        {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", Bech32Error::InvalidWitnessVersion},
        {"bc1pw5dgrnzv", Bech32Error::InvalidProgramLength},
        {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", Bech32Error::InvalidV0ProgramLength},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", Bech32Error::InvalidPadding},
        {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", Bech32Error::InvalidPadding},
        {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", Bech32Error::WrongVariant},
    };
    for (const auto& c : cases) {
        const auto r = segwit_decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text << ": " << to_string(r.error());
    }
}

// The encoder must refuse what the decoder would not accept, so that it cannot produce an
// unreadable address.
TEST(Bech32, EncoderChecksItsInput) {
    EXPECT_EQ(bech32_encode("", {}, Bech32Variant::Bech32).error(), Bech32Error::EmptyHrp);
    // An upper-case prefix is refused rather than lowered, since joined to lower-case data it
    // would give mixed case.
    EXPECT_EQ(bech32_encode("BC", {}, Bech32Variant::Bech32).error(), Bech32Error::MixedCase);
    EXPECT_EQ(bech32_encode("b c", {}, Bech32Variant::Bech32).error(), Bech32Error::InvalidCharacter);
    // Data values are five bits wide, so 32 is the first one out of range.
    const Bytes big{32};
    EXPECT_EQ(bech32_encode("bc", big, Bech32Variant::Bech32).error(), Bech32Error::InvalidValue);
    const Bytes filler(82, 0);  // 1 + 1 + 82 + 6 = 90 characters
    EXPECT_TRUE(bech32_encode("a", filler, Bech32Variant::Bech32));
    // One more prefix character makes 91, just over the limit.
    EXPECT_EQ(bech32_encode("ab", filler, Bech32Variant::Bech32).error(), Bech32Error::TooLong);
    EXPECT_EQ(segwit_encode("bc", 0, hex("0102")).error(), Bech32Error::InvalidV0ProgramLength);
    // Two bytes are a valid length for later versions, so it is the version, one past 16, that
    // fails here.
    EXPECT_EQ(segwit_encode("bc", 17, hex("0102")).error(), Bech32Error::InvalidWitnessVersion);
    EXPECT_EQ(segwit_encode("bc", 1, Bytes(41, 1)).error(), Bech32Error::InvalidProgramLength);
    // Accepts the largest version with the shortest program, the same length that version 0
    // refused above.
    EXPECT_EQ(*segwit_encode("bc", 16, hex("751e")), "bc1sw50qgdz25j");
}

}  // namespace
}  // namespace tarvenix::bitcoin
