// Key generation and signing for tests and benchmarks: P2WPKH and taproot key-path spends
// signed with libsecp256k1.
#pragma once

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bitcoin/hash.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "bitcoin/standard.hpp"
#include "bitcoin/transaction.hpp"
#include "script/kernel.hpp"
#include "script/sighash.hpp"

namespace tarvenix::script::testing {

// A deterministic secret key from a seed (SHA-256 of it; valid with overwhelming odds).
inline std::array<std::uint8_t, 32> secret_from_seed(std::uint32_t seed) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                               static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
    return bitcoin::sha256(ByteSpan(b, 4));
}

struct EcdsaKey {
    std::array<std::uint8_t, 32> secret{};
    secp256k1_pubkey pubkey{};
    Bytes compressed;  // 33 bytes
};

inline EcdsaKey make_ecdsa_key(std::uint32_t seed) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    EcdsaKey k;
    k.secret = secret_from_seed(seed);
    if (!secp256k1_ec_pubkey_create(ctx, &k.pubkey, k.secret.data())) return k;
    k.compressed.resize(33);
    std::size_t len = 33;
    secp256k1_ec_pubkey_serialize(ctx, k.compressed.data(), &len, &k.pubkey, SECP256K1_EC_COMPRESSED);
    return k;
}

inline secp256k1_ecdsa_signature ecdsa_sign(const EcdsaKey& k, const bitcoin::uint256& hash) {
    secp256k1_ecdsa_signature sig;
    secp256k1_ecdsa_sign(bitcoin::secp_context(), &sig, hash.data(), k.secret.data(), nullptr, nullptr);
    return sig;
}

inline Bytes ecdsa_der(const secp256k1_ecdsa_signature& sig) {
    Bytes der(72);
    std::size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(bitcoin::secp_context(), der.data(), &len, &sig);
    der.resize(len);
    return der;
}

// A key-path-only taproot key (BIP86 tweak without a script tree).
struct TaprootKey {
    secp256k1_keypair tweaked{};
    secp256k1_xonly_pubkey output{};
    bitcoin::Digest32 output_key{};
};

inline TaprootKey make_taproot_key(std::uint32_t seed) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    TaprootKey k;
    const auto secret = secret_from_seed(seed);
    secp256k1_keypair internal;
    if (!secp256k1_keypair_create(ctx, &internal, secret.data())) return k;
    secp256k1_xonly_pubkey internal_xonly;
    if (!secp256k1_keypair_xonly_pub(ctx, &internal_xonly, nullptr, &internal)) return k;
    std::uint8_t internal_bytes[32];
    secp256k1_xonly_pubkey_serialize(ctx, internal_bytes, &internal_xonly);
    const auto tweak = bitcoin::tagged_hash("TapTweak", ByteSpan(internal_bytes, 32));
    k.tweaked = internal;
    if (!secp256k1_keypair_xonly_tweak_add(ctx, &k.tweaked, tweak.data())) return k;
    if (!secp256k1_keypair_xonly_pub(ctx, &k.output, nullptr, &k.tweaked)) return k;
    secp256k1_xonly_pubkey_serialize(ctx, k.output_key.data(), &k.output);
    return k;
}

inline Bytes schnorr_sign(const TaprootKey& k, const bitcoin::uint256& hash) {
    Bytes sig(64);
    secp256k1_schnorrsig_sign32(bitcoin::secp_context(), sig.data(), hash.data(), &k.tweaked, nullptr);
    return sig;
}

// A transaction spending `n` outputs of distinct previous transactions into two outputs.
inline bitcoin::Transaction unsigned_spend(std::size_t n, std::uint32_t seed) {
    bitcoin::Transaction tx;
    tx.version = 2;
    tx.inputs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = secret_from_seed(seed * 7919u + static_cast<std::uint32_t>(i));
        tx.inputs[i].prevout = bitcoin::OutPoint{bitcoin::uint256::from_bytes(id), static_cast<std::uint32_t>(i % 3)};
        tx.inputs[i].sequence = 0xfffffffd;
    }
    tx.outputs.push_back(bitcoin::TxOut{50'000, bitcoin::Script{bitcoin::OP_0, 20}});
    tx.outputs.back().script_pubkey.bytes().resize(22, 0x11);
    tx.outputs.push_back(bitcoin::TxOut{60'000, bitcoin::Script{bitcoin::OP_1, 32}});
    tx.outputs.back().script_pubkey.bytes().resize(34, 0x22);
    return tx;
}

// A spend of `n` outputs, signed, with what a bare verification call needs per input.
struct SignedSpend {
    bitcoin::Transaction tx;
    std::vector<bitcoin::TxOut> spent;
    std::vector<bitcoin::uint256> hashes;  // the hash each input's signature signs
    std::vector<EcdsaKey> ecdsa_keys;      // P2WPKH spends
    std::vector<TaprootKey> taproot_keys;  // taproot key-path spends
};

// P2WPKH inputs signed with SIGHASH_ALL by the keys of seeds key_seed, key_seed + 1, ...
inline SignedSpend signed_p2wpkh_spend(std::size_t n, std::uint32_t tx_seed, std::uint32_t key_seed) {
    SignedSpend s{unsigned_spend(n, tx_seed), {}, {}, {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        s.ecdsa_keys.push_back(make_ecdsa_key(key_seed + static_cast<std::uint32_t>(i)));
        s.spent.push_back(bitcoin::TxOut{static_cast<bitcoin::Amount>(10'000 * (i + 1)),
                                         bitcoin::pay_to_witness_pubkey_hash(bitcoin::hash160(s.ecdsa_keys.back().compressed))});
        s.tx.inputs[i].witness = {Bytes(72), s.ecdsa_keys.back().compressed};  // marks a witness spend
    }
    const PrecomputedData data(s.tx, s.spent);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& key = s.ecdsa_keys[i];
        // BIP143 signs the P2PKH script of the key hash.
        const bitcoin::Script code = bitcoin::pay_to_pubkey_hash(bitcoin::hash160(key.compressed));
        s.hashes.push_back(segwit_v0_signature_hash(code.span(), s.tx, i, kSighashAll, s.spent[i].value, &data));
        Bytes sig = ecdsa_der(ecdsa_sign(key, s.hashes.back()));
        sig.push_back(kSighashAll);
        s.tx.inputs[i].witness.set(0, sig);
    }
    return s;
}

// Taproot key-path inputs signed with SIGHASH_DEFAULT by the keys of seeds key_seed, ...
inline SignedSpend signed_taproot_spend(std::size_t n, std::uint32_t tx_seed, std::uint32_t key_seed) {
    SignedSpend s{unsigned_spend(n, tx_seed), {}, {}, {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        s.taproot_keys.push_back(make_taproot_key(key_seed + static_cast<std::uint32_t>(i)));
        s.spent.push_back(bitcoin::TxOut{static_cast<bitcoin::Amount>(20'000 + i),
                                         bitcoin::pay_to_taproot(s.taproot_keys.back().output_key)});
        s.tx.inputs[i].witness = {Bytes(64)};  // marks a witness spend
    }
    const PrecomputedData data(s.tx, s.spent);
    for (std::size_t i = 0; i < n; ++i) {
        ExecutionData exec;
        s.hashes.push_back(*taproot_signature_hash(exec, s.tx, i, kSighashDefault, SigVersion::Taproot, data));
        s.tx.inputs[i].witness.set(0, schnorr_sign(s.taproot_keys[i], s.hashes.back()));
    }
    return s;
}

// Spent outputs as the kernel-shaped API takes them.
inline std::vector<TransactionOutput> kernel_outputs(const std::vector<bitcoin::TxOut>& outs) {
    std::vector<TransactionOutput> r;
    for (const auto& o : outs) r.emplace_back(ScriptPubkey::from_bytes(o.script_pubkey.span()), o.value);
    return r;
}

}  // namespace tarvenix::script::testing
