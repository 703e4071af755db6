/*
 * Counts signature operations in scripts and turns them into a transaction's cost. The scripts a
 * transaction carries itself are counted coarsely and weigh four each. Spent outputs then reveal
 * P2SH redeem scripts, counted accurately at the same weight, and version 0 witness programs,
 * which weigh one.
 */
#include "chain/pruned_utreexo/sigops.hpp"

#include <optional>

#include "bitcoin/standard.hpp"

namespace tarvenix::chain {

namespace {

constexpr std::uint32_t kMaxPubkeysPerMultisig = 20;

// The last push of a push-only signature script: the redeem script of a P2SH spend.
std::optional<bitcoin::Script> redeem_script(const bitcoin::Script& script_sig) {
    bitcoin::ScriptIterator it(script_sig.span());
    bitcoin::Instruction ins;
    std::optional<bitcoin::Script> last;
    while (it.next(ins)) {
        // Opcodes up to OP_16 pass as pushes; a higher one means the script is not push-only and
        // gives no redeem script.
        if (ins.opcode > bitcoin::OP_16) return std::nullopt;
        last = bitcoin::Script(Bytes(ins.push.begin(), ins.push.end()));
    }
    if (it.failed()) return std::nullopt;
    return last;
}

// A 20-byte version 0 program costs one, a 32-byte one costs what its witness script contains, and
// other versions or lengths cost nothing.
std::uint32_t witness_sigops(const bitcoin::Script& program_script, const bitcoin::Witness& witness) {
    const auto program = bitcoin::match_witness_program(program_script.span());
    if (!program || program->version != 0) return 0;
    if (program->program.size() == 20) return 1;
    if (program->program.size() == 32 && !witness.empty()) return count_sigops(bitcoin::Script(witness.back()), true);
    return 0;
}

}  // namespace

std::uint32_t count_sigops(const bitcoin::Script& script, bool accurate) {
    std::uint32_t n = 0;
    // Keeps a multisig at the very start from seeming to follow a key count.
    std::uint8_t last = bitcoin::OP_INVALIDOPCODE;
    bitcoin::ScriptIterator it(script.span());
    bitcoin::Instruction ins;
    while (it.next(ins)) {
        switch (ins.opcode) {
            case bitcoin::OP_CHECKSIG:
            case bitcoin::OP_CHECKSIGVERIFY: ++n; break;
            case bitcoin::OP_CHECKMULTISIG:
            case bitcoin::OP_CHECKMULTISIGVERIFY:
                // With OP_3 just before it, a multisig counts 3 in accurate mode and 20 otherwise.
                if (accurate && last >= bitcoin::OP_1 && last <= bitcoin::OP_16)
                    n += static_cast<std::uint32_t>(*bitcoin::small_int_value(last));
                else
                    n += kMaxPubkeysPerMultisig;
                break;
            default: break;
        }
        last = ins.opcode;
    }
    // A malformed script ends the loop early, and the operations counted before that point still
    // stand.
    return n;
}

std::uint32_t legacy_sigop_count(const bitcoin::Transaction& tx) {
    std::uint32_t n = 0;
    for (const auto& in : tx.inputs) n += count_sigops(in.script_sig, false);
    for (const auto& out : tx.outputs) n += count_sigops(out.script_pubkey, false);
    return n;
}

std::uint64_t transaction_sigop_cost(const bitcoin::Transaction& tx, const common::SpentUtxos& spent, bool p2sh,
                                     bool witness) {
    std::uint64_t cost = 4ull * legacy_sigop_count(tx);
    if (tx.is_coinbase() || (!p2sh && !witness)) return cost;
    for (const auto& in : tx.inputs) {
        const auto it = spent.find(in.prevout);
        // A missing output adds nothing here and raises no error.
        if (it == spent.end()) continue;
        const bitcoin::Script& spk = it->second.txout.script_pubkey;
        std::optional<bitcoin::Script> redeem;
        if (bitcoin::match_pay_to_script_hash(spk.span())) redeem = redeem_script(in.script_sig);
        if (p2sh && redeem) cost += 4ull * count_sigops(*redeem, true);
        // For P2SH the redeem script may itself be the witness program, so it is examined in place
        // of the output's script.
        if (witness) cost += witness_sigops(redeem ? *redeem : spk, in.witness);
    }
    return cost;
}

}  // namespace tarvenix::chain
