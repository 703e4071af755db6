#include "chain/pruned_utreexo/sigops.hpp"

#include <optional>

namespace tarvenix::chain {

namespace {

constexpr std::uint32_t kMaxPubkeysPerMultisig = 20;

bool is_p2sh(const bitcoin::Script& s) {
    return s.size() == 23 && s[0] == bitcoin::OP_HASH160 && s[1] == 20 && s[22] == bitcoin::OP_EQUAL;
}

// The last push of a push-only signature script: the redeem script of a P2SH spend.
std::optional<bitcoin::Script> redeem_script(const bitcoin::Script& script_sig) {
    bitcoin::ScriptIterator it(script_sig.span());
    bitcoin::Instruction ins;
    std::optional<bitcoin::Script> last;
    while (it.next(ins)) {
        if (ins.opcode > bitcoin::OP_16) return std::nullopt;
        last = bitcoin::Script(Bytes(ins.push.begin(), ins.push.end()));
    }
    if (it.failed()) return std::nullopt;
    return last;
}

// A version byte (OP_0..OP_16) and one direct push of 2 to 40 bytes.
bool witness_program(const bitcoin::Script& s, int& version, std::size_t& length) {
    if (s.size() < 4 || s.size() > 42) return false;
    const auto v = bitcoin::small_int_value(s[0]);
    if (!v || s[1] + 2u != s.size()) return false;
    version = *v;
    length = s[1];
    return true;
}

std::uint32_t witness_sigops(const bitcoin::Script& program_script, const bitcoin::Witness& witness) {
    int version = 0;
    std::size_t length = 0;
    if (!witness_program(program_script, version, length) || version != 0) return 0;
    if (length == 20) return 1;
    if (length == 32 && !witness.empty()) return count_sigops(bitcoin::Script(witness.back()), true);
    return 0;
}

}  // namespace

std::uint32_t count_sigops(const bitcoin::Script& script, bool accurate) {
    std::uint32_t n = 0;
    std::uint8_t last = bitcoin::OP_INVALIDOPCODE;
    bitcoin::ScriptIterator it(script.span());
    bitcoin::Instruction ins;
    while (it.next(ins)) {
        switch (ins.opcode) {
            case bitcoin::OP_CHECKSIG:
            case bitcoin::OP_CHECKSIGVERIFY: ++n; break;
            case bitcoin::OP_CHECKMULTISIG:
            case bitcoin::OP_CHECKMULTISIGVERIFY:
                if (accurate && last >= bitcoin::OP_1 && last <= bitcoin::OP_16)
                    n += static_cast<std::uint32_t>(*bitcoin::small_int_value(last));
                else
                    n += kMaxPubkeysPerMultisig;
                break;
            default: break;
        }
        last = ins.opcode;
    }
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
        if (it == spent.end()) continue;
        const bitcoin::Script& spk = it->second.txout.script_pubkey;
        std::optional<bitcoin::Script> redeem;
        if (is_p2sh(spk)) redeem = redeem_script(in.script_sig);
        if (p2sh && redeem) cost += 4ull * count_sigops(*redeem, true);
        if (witness) cost += witness_sigops(redeem ? *redeem : spk, in.witness);
    }
    return cost;
}

}  // namespace tarvenix::chain
