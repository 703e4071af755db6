// BIP340 signing and verification vectors through libsecp256k1, the library the
// interpreter verifies taproot signatures with.
#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <sstream>

#include "base/testing/vectors.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "test_util.hpp"

namespace tarvenix::script::testing {
namespace {

// std::getline gives no last empty field after a trailing comma, so that one is added by hand:
// "a,b," gives three fields, not two. An empty line gives none.
std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) out.push_back(field);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

TEST(Bip340, SignAndVerifyVectors) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "test-vectors.csv");
    const secp256k1_context* ctx = bitcoin::secp_context();
    std::stringstream lines(text);
    std::string line;
    std::getline(lines, line);  // header
    int checked = 0;
    while (std::getline(lines, line)) {
        // getline cuts at the line feed only, so a file with CRLF endings leaves a carriage return
        // that would make a blank line look filled.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto f = split_csv(line);
        ASSERT_GE(f.size(), 7u) << line;
        const Bytes seckey = hex_or_die(f[1]);
        const Bytes pubkey = hex_or_die(f[2]);
        const Bytes aux = hex_or_die(f[3]);
        const Bytes msg = hex_or_die(f[4]);
        const Bytes sig = hex_or_die(f[5]);
        // Anything but the exact word TRUE counts as an expected failure.
        const bool expected = f[6] == "TRUE";
        // The verifier takes a bare pointer and reads 64 bytes, so the length must be settled
        // first.
        ASSERT_EQ(sig.size(), 64u) << line;

        // Rows without a secret key test verification only.
        if (!seckey.empty()) {
            secp256k1_keypair keypair;
            ASSERT_TRUE(secp256k1_keypair_create(ctx, &keypair, seckey.data())) << line;
            secp256k1_xonly_pubkey xonly;
            ASSERT_TRUE(secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair));
            Bytes derived(32);
            secp256k1_xonly_pubkey_serialize(ctx, derived.data(), &xonly);
            EXPECT_EQ(derived, pubkey) << line;
            secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
            // ndata is a non-const pointer, hence the cast. The auxiliary bytes feed the nonce, so
            // fixing them makes the signature reproducible byte for byte.
            params.ndata = const_cast<std::uint8_t*>(aux.data());
            Bytes made(64);
            ASSERT_TRUE(secp256k1_schnorrsig_sign_custom(ctx, made.data(), msg.data(), msg.size(), &keypair, &params));
            EXPECT_EQ(made, sig) << line;
        }

        secp256k1_xonly_pubkey key;
        // The parser reads 32 bytes without knowing the length, so the size test comes first. A
        // key that does not parse counts as "not verified", which is what rows with an invalid key
        // expect.
        const bool parsed = pubkey.size() == 32 && secp256k1_xonly_pubkey_parse(ctx, &key, pubkey.data());
        const bool verified = parsed && secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &key);
        EXPECT_EQ(verified, expected) << line;
        ++checked;
    }
    // The exact count catches a shortened vector file or a loop that ends early.
    EXPECT_EQ(checked, 19);
}

}  // namespace
}  // namespace tarvenix::script::testing
