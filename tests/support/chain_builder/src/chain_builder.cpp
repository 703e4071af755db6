/*
 * Grows a chain block by block from keys that are derived from small integer seeds. Transactions
 * are signed first, assemble wraps them in a mined block on the current tip, and apply moves the
 * tracker, the coins and the tip forward; assemble changes nothing, so a block must be applied
 * before the next one can build on it. The tracker keeps each unspent output beside its leaf hash,
 * proves a block's spends against the forest as it was before the block, and only then updates it.
 * Scripts registered in keys_ are how apply recognises outputs that it can later offer through
 * take_coins.
 */
#include "chain_builder/chain_builder.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "script/sighash.hpp"

namespace tarvenix::testing {

namespace {

using bitcoin::Script;
using Hash = ReferenceForest::Hash;

// SHA-256 over the seed's four bytes, lowest first: seed 1 hashes 01 00 00 00. The same seed gives
// the same key in every run, so a Coin needs to carry only the seed.
std::array<std::uint8_t, 32> secret_of(std::uint32_t seed) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                               static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
    return bitcoin::sha256(ByteSpan(b, 4));
}

Bytes compressed_pubkey(std::uint32_t seed) {
    const auto secret = secret_of(seed);
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(bitcoin::secp_context(), &pub, secret.data()))
        throw std::runtime_error("bad test key");
    Bytes out(33);
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(bitcoin::secp_context(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
    return out;
}

// The BIP86 key-path keypair (tweaked without a script tree).
secp256k1_keypair taproot_keypair(std::uint32_t seed) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    const auto secret = secret_of(seed);
    secp256k1_keypair kp;
    secp256k1_xonly_pubkey internal;
    std::uint8_t internal_bytes[32];
    if (!secp256k1_keypair_create(ctx, &kp, secret.data()) || !secp256k1_keypair_xonly_pub(ctx, &internal, nullptr, &kp))
        throw std::runtime_error("bad test key");
    // The tweak is computed from the internal key alone, without a merkle root. The tweak call
    // below changes kp in place, secret and public half together, so signatures made with it
    // verify against the output key.
    secp256k1_xonly_pubkey_serialize(ctx, internal_bytes, &internal);
    const auto tweak = bitcoin::tagged_hash("TapTweak", ByteSpan(internal_bytes, 32));
    if (!secp256k1_keypair_xonly_tweak_add(ctx, &kp, tweak.data())) throw std::runtime_error("bad test key");
    return kp;
}

Bytes taproot_output_key(std::uint32_t seed) {
    const auto kp = taproot_keypair(seed);
    secp256k1_xonly_pubkey out;
    if (!secp256k1_keypair_xonly_pub(bitcoin::secp_context(), &out, nullptr, &kp))
        throw std::runtime_error("bad test key");
    Bytes key(32);
    secp256k1_xonly_pubkey_serialize(bitcoin::secp_context(), key.data(), &out);
    return key;
}

// Serves twice: as the script of P2PKH outputs, and in sign as the script code hashed for P2WPKH
// inputs.
Script p2pkh_script(const Bytes& pubkey) {
    Script s;
    s.op(bitcoin::OP_DUP).op(bitcoin::OP_HASH160).push(bitcoin::hash160(pubkey));
    s.op(bitcoin::OP_EQUALVERIFY).op(bitcoin::OP_CHECKSIG);
    return s;
}

Bytes ecdsa_sig(std::uint32_t seed, const bitcoin::uint256& sighash) {
    const auto secret = secret_of(seed);
    secp256k1_ecdsa_signature sig;
    // The null nonce function selects libsecp256k1's deterministic nonces, so signing the same
    // hash again yields the same bytes.
    secp256k1_ecdsa_sign(bitcoin::secp_context(), &sig, sighash.data(), secret.data(), nullptr, nullptr);
    // Room enough: the library signs with a low S, so the DER form takes at most 6 + 33 + 32 = 71
    // bytes. It is cut to its real length before the hash type is appended.
    Bytes der(72);
    std::size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(bitcoin::secp_context(), der.data(), &len, &sig);
    der.resize(len);
    der.push_back(script::kSighashAll);
    return der;
}

// Lets prepare recognise inputs that spend an output of the same block; such outputs have no leaf
// in the forest to prove.
std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> txids_of(const bitcoin::Block& block) {
    std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> ids;
    for (const auto& tx : block.txdata) ids.insert(tx.txid());
    return ids;
}

}  // namespace

// ---- tracker ----

std::optional<common::UtxoData> UtreexoTracker::utxo(const bitcoin::OutPoint& o) const {
    const auto it = utxos_.find(o);
    if (it == utxos_.end()) return std::nullopt;
    return it->second.data;
}

BuiltBlock UtreexoTracker::prepare(const bitcoin::Block& block, std::uint32_t height) const {
    BuiltBlock out{block, height, {}, {}};
    const auto created = txids_of(block);
    std::vector<Hash> deleted;
    for (const auto& tx : block.txdata) {
        if (tx.is_coinbase()) continue;
        for (const auto& in : tx.inputs) {
            if (created.contains(in.prevout.txid)) continue;
            const auto it = utxos_.find(in.prevout);
            // The second test drops a repeated spend of one outpoint, so that its leaf is not
            // listed twice for the proof.
            if (it == utxos_.end() || out.spent.contains(in.prevout)) continue;
            out.spent.emplace(in.prevout, it->second.data);
            deleted.push_back(it->second.leaf);
        }
    }
    out.proof = forest_.prove(deleted);
    return out;
}

BuiltBlock UtreexoTracker::apply(const bitcoin::Block& block, std::uint32_t height) {
    // Has to come first: the proof needs the spent leaves still in the forest, and out.spent holds
    // only outpoints found in utxos_, which is why at() below finds each of them.
    BuiltBlock out = prepare(block, height);
    std::vector<Hash> deleted;
    for (const auto& [outpoint, data] : out.spent) {
        deleted.push_back(utxos_.at(outpoint).leaf);
        utxos_.erase(outpoint);
    }
    // Deletions precede additions, as Utreexo prescribes; the resulting roots depend on this
    // order.
    forest_.remove(deleted);

    // An output both created and spent in this block gets neither a leaf nor an entry, which
    // matches prepare leaving its spend out of the proof.
    const auto spent_here = chain::get_input_outpoints(block.txdata);
    const bitcoin::uint256 block_hash = block.hash();
    std::vector<Hash> added;
    for (const auto& tx : block.txdata) {
        const bitcoin::uint256 txid = tx.txid();
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
            const bitcoin::OutPoint op{txid, vout};
            if (chain::is_unspendable(tx.outputs[vout].script_pubkey) || spent_here.contains(op)) continue;
            // The leaf commits to the block hash, so the block must be finished before it is
            // applied; a later change to its header would call for different leaves.
            const Hash leaf(chain::get_leaf_hashes(txid, tx.is_coinbase(), vout, tx.outputs[vout], height, block_hash));
            added.push_back(leaf);
            utxos_[op] = Entry{common::UtxoData{tx.outputs[vout], tx.is_coinbase(), height, block.header.time}, leaf};
        }
    }
    forest_.add(added);
    return out;
}

// ---- builder ----

ChainBuilder::ChainBuilder(bitcoin::Network network)
    : params_(chain::ChainParams::from(network)), tip_(params_.genesis.header) {}

// One seed gives P2PKH and P2WPKH the same public key, while P2TR pays the tweaked one. Signing
// must therefore use the kind stored with the coin.
Script ChainBuilder::script_for(KeyKind kind, std::uint32_t seed) {
    switch (kind) {
        case KeyKind::P2PKH: return p2pkh_script(compressed_pubkey(seed));
        case KeyKind::P2WPKH: {
            Script s;
            s.op(bitcoin::OP_0).push(bitcoin::hash160(compressed_pubkey(seed)));
            return s;
        }
        case KeyKind::P2TR: {
            Script s;
            s.op(bitcoin::OP_1).push(taproot_output_key(seed));
            return s;
        }
    }
    return {};
}

std::vector<Coin> ChainBuilder::take_coins(std::size_t n) {
    std::vector<Coin> mature;
    // Maturity is judged for the next block. With a maturity of 100, a coinbase from height 1 is
    // offered once height_ is 100, since 1 + 100 <= 101.
    for (const auto& [op, coin] : coins_)
        if (!coin.coinbase || coin.height + params_.coinbase_maturity <= height_ + 1) mature.push_back(coin);
    // The outpoint breaks ties between equal heights, so the selection is repeatable.
    std::sort(mature.begin(), mature.end(), [](const Coin& a, const Coin& b) {
        return a.height != b.height ? a.height < b.height : a.outpoint < b.outpoint;
    });
    if (mature.size() > n) mature.resize(n);
    // Coins are forgotten when handed out, not when mined, so a second call cannot offer them
    // again. The tracker still counts them as unspent until a block spends them.
    for (const auto& c : mature) coins_.erase(c.outpoint);
    return mature;
}

// Outputs, sequences and lock time must be final, because the signatures commit to them, and tx
// needs an input for each coin.
void ChainBuilder::sign(bitcoin::Transaction& tx, const std::vector<Coin>& coins) {
    // Taproot hashes commit to the amounts and scripts of all spent outputs, so this list must
    // cover the inputs in their order.
    std::vector<bitcoin::TxOut> spent;
    for (const auto& c : coins) spent.push_back(c.txout);
    const script::PrecomputedData cache(tx, spent, true);
    for (std::size_t i = 0; i < coins.size(); ++i) {
        const Coin& c = coins[i];
        auto& in = tx.inputs[i];
        switch (c.kind) {
            case KeyKind::P2PKH: {
                const auto pub = compressed_pubkey(c.key_seed);
                const auto hash = script::legacy_signature_hash(c.txout.script_pubkey.span(), tx, i, script::kSighashAll);
                // Emptied first, so that signing again replaces the old signature rather than
                // adding to it.
                in.script_sig = Script();
                in.script_sig.push(ecdsa_sig(c.key_seed, hash)).push(pub);
                break;
            }
            case KeyKind::P2WPKH: {
                const auto pub = compressed_pubkey(c.key_seed);
                // Version 0 hashing takes the P2PKH form of the key's script, not the output's own
                // script, and also commits to the amount.
                const auto hash = script::segwit_v0_signature_hash(p2pkh_script(pub).span(), tx, i, script::kSighashAll,
                                                                   c.txout.value, &cache);
                in.witness = {ecdsa_sig(c.key_seed, hash), pub};
                break;
            }
            case KeyKind::P2TR: {
                script::ExecutionData exec;
                const auto hash = script::taproot_signature_hash(exec, tx, i, script::kSighashDefault,
                                                                 script::SigVersion::Taproot, cache);
                if (!hash) throw std::runtime_error("no taproot signature hash");
                const auto kp = taproot_keypair(c.key_seed);
                // With the default hash type the signature is exactly 64 bytes and carries no type
                // byte.
                Bytes sig(64);
                secp256k1_schnorrsig_sign32(bitcoin::secp_context(), sig.data(), hash->data(), &kp, nullptr);
                in.witness = {sig};
                break;
            }
        }
    }
}

bitcoin::Transaction ChainBuilder::signed_spend(const std::vector<Coin>& coins, std::vector<bitcoin::TxOut> outputs,
                                                std::uint32_t lock_time, std::uint32_t sequence) {
    bitcoin::Transaction tx;
    // The default sequence is below the final value 0xffffffff, so a nonzero lock_time takes
    // effect.
    for (const auto& c : coins) tx.inputs.push_back(bitcoin::TxIn{c.outpoint, {}, sequence, {}});
    tx.outputs = std::move(outputs);
    tx.lock_time = lock_time;
    sign(tx, coins);
    return tx;
}

bitcoin::Transaction ChainBuilder::spend_anyone(const std::vector<bitcoin::OutPoint>& prevouts, bitcoin::Amount value) {
    bitcoin::Transaction tx;
    for (const auto& p : prevouts) tx.inputs.push_back(bitcoin::TxIn{p, {}, 0xffffffff, {}});
    tx.outputs.push_back(bitcoin::TxOut{value, Script{bitcoin::OP_1}});
    return tx;
}

bitcoin::Transaction ChainBuilder::spend(const std::vector<Coin>& coins, std::size_t outputs, bitcoin::Amount fee,
                                         KeyKind kind) {
    bitcoin::Transaction tx;
    tx.version = 2;
    bitcoin::Amount total = 0;
    for (const auto& c : coins) {
        bitcoin::TxIn in;
        in.prevout = c.outpoint;
        in.sequence = 0xfffffffe;
        tx.inputs.push_back(in);
        total += c.txout.value;
    }
    // Whatever the division leaves over goes to the fee: 1000 in, fee 10 and 4 outputs give 247
    // each, so 12 is really paid. outputs must not be 0, and the coins must cover the fee.
    const bitcoin::Amount each = (total - fee) / static_cast<bitcoin::Amount>(outputs);
    for (std::size_t i = 0; i < outputs; ++i) {
        // A fresh seed per output keeps the scripts distinct. These count up from 1, while
        // coinbase seeds start above 1'000'000.
        const std::uint32_t seed = next_seed_++;
        Script s = script_for(kind, seed);
        // Registered here so that apply can turn the output into a coin once it is mined.
        // signed_spend registers nothing.
        keys_[key_of(s)] = {kind, seed};
        tx.outputs.push_back(bitcoin::TxOut{each, std::move(s)});
    }
    sign(tx, coins);
    return tx;
}

Coin ChainBuilder::coinbase_coin(const bitcoin::Block& block, std::uint32_t height) {
    const auto& cb = block.txdata.at(0);
    // Kind and seed repeat the formulas in assemble and must change with them: height 7 gives 7 %
    // 3 = 1, P2WPKH, and seed 1'000'007.
    return Coin{{cb.txid(), 0}, cb.outputs.at(0), height, true, static_cast<KeyKind>(height % 3), 1'000'000 + height};
}

bitcoin::Block ChainBuilder::assemble(std::vector<bitcoin::Transaction> txs) const {
    const std::uint32_t height = height_ + 1;
    bitcoin::Amount fees = 0;
    std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> earlier;
    std::map<bitcoin::OutPoint, bitcoin::Amount> created;
    for (const auto& tx : txs) {
        for (const auto& in : tx.inputs) {
            // Inputs found in neither place add nothing, so a deliberately broken block can bring
            // fees below zero; the coinbase then claims the bare subsidy. A parent must stand
            // before its child in txs for its value to count.
            if (const auto u = tracker_.utxo(in.prevout)) fees += u->txout.value;
            else if (const auto it = created.find(in.prevout); it != created.end()) fees += it->second;
        }
        const auto id = tx.txid();
        for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
            fees -= tx.outputs[v].value;
            created[{id, v}] = tx.outputs[v].value;
        }
    }
    bitcoin::Transaction coinbase;
    coinbase.version = 2;
    bitcoin::TxIn in;
    in.prevout = bitcoin::OutPoint{bitcoin::uint256{}, bitcoin::OutPoint::kNullIndex};
    // The height comes first, as BIP34 demands. The extra push keeps the script above the two-byte
    // minimum at low heights too.
    in.script_sig.push_int(height).push(Bytes{'t', 'v', 'x'});
    coinbase.inputs.push_back(in);
    const auto kind = static_cast<KeyKind>(height % 3);
    coinbase.outputs.push_back(bitcoin::TxOut{
        chain::Consensus::block_subsidy(height, params_.regtest_subsidy) + std::max<bitcoin::Amount>(fees, 0),
        script_for(kind, 1'000'000 + height)});

    bitcoin::Block block;
    block.header.version = 0x20000000;
    block.header.prev_blockhash = tip_.hash();
    block.header.time = tip_.time + spacing_;
    block.header.bits = tip_.bits;
    block.txdata.push_back(std::move(coinbase));
    for (auto& tx : txs) block.txdata.push_back(std::move(tx));
    const bool witness = std::any_of(block.txdata.begin(), block.txdata.end(),
                                     [](const bitcoin::Transaction& t) { return t.has_witness(); });
    if (witness) {
        // This reserved value is hashed into the commitment, so it must agree with the second
        // argument of compute_witness_commitment below.
        block.txdata[0].inputs[0].witness = {Bytes(32, 0)};
        const auto commitment = bitcoin::compute_witness_commitment(bitcoin::block_witness_merkle_root(block), {});
        Script s(Bytes(std::begin(bitcoin::kWitnessCommitmentHeader), std::end(bitcoin::kWitnessCommitmentHeader)));
        s.bytes().insert(s.bytes().end(), commitment.bytes.begin(), commitment.bytes.end());
        // Appended after the payout because coinbase_coin reads output 0. It changes the coinbase
        // txid but not the witness root, where the coinbase counts as zero, so only the merkle
        // root is still to be computed.
        block.txdata[0].outputs.push_back(bitcoin::TxOut{0, std::move(s)});
    }
    finish(block);
    return block;
}

bitcoin::Block ChainBuilder::assemble_altered(std::vector<bitcoin::Transaction> txs,
                                              const std::function<void(bitcoin::Block&)>& change) const {
    // The callback gets a complete, mined block. Afterwards only the merkle root and nonce are
    // renewed; the witness commitment and coinbase amount stay as the callback left them.
    bitcoin::Block block = assemble(std::move(txs));
    change(block);
    finish(block);
    return block;
}

void ChainBuilder::finish(bitcoin::Block& block) {
    // The root is part of the hashed header, so it must be set before the nonce search.
    block.header.merkle_root = bitcoin::block_merkle_root(block);
    block.header = mined(block.header);
}

bitcoin::BlockHeader ChainBuilder::mined(bitcoin::BlockHeader header) {
    // At regtest's target about every second hash passes; the search is practical only for targets
    // that easy.
    for (header.nonce = 0; !header.check_proof_of_work(); ++header.nonce) {}
    return header;
}

BuiltBlock ChainBuilder::apply(const bitcoin::Block& block) {
    const std::uint32_t height = height_ + 1;
    // All three kinds are registered, so a coinbase altered to pay this height's key in another
    // form is still recognised below.
    for (int k = 0; k < 3; ++k)
        keys_[key_of(script_for(static_cast<KeyKind>(k), 1'000'000 + height))] = {static_cast<KeyKind>(k),
                                                                                  1'000'000 + height};
    BuiltBlock out = tracker_.apply(block, height);
    for (const auto& [op, data] : out.spent) coins_.erase(op);
    for (const auto& tx : block.txdata) {
        const auto id = tx.txid();
        // out.spent omits outputs made within the block, so inputs are erased here as well. Going
        // in block order, a coin added by an earlier transaction is removed again when a later one
        // spends it.
        for (const auto& in : tx.inputs) coins_.erase(in.prevout);
        for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
            const auto it = keys_.find(key_of(tx.outputs[v].script_pubkey));
            if (it == keys_.end()) continue;
            coins_[{id, v}] = Coin{{id, v}, tx.outputs[v], height, tx.is_coinbase(), it->second.first, it->second.second};
        }
    }
    // The tip moves last; block is expected to extend the old one, as blocks from assemble do.
    tip_ = block.header;
    height_ = height;
    return out;
}

}  // namespace tarvenix::testing
