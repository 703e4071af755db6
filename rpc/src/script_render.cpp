/*
 * Classifies a script and builds the JSON record that describes it. `script_record` gathers the
 * parts: it looks for an address, derives the descriptor from it, and adds the assembly text, hex
 * and type label. The label comes from a chain of template checks in which the first match wins.
 * Nothing is stored between calls.
 */
#include "rpc/script_render.hpp"

#include "bitcoin/address.hpp"
#include "bitcoin/descriptor_checksum.hpp"
#include "bitcoin/opcodes.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/script_asm.hpp"
#include "bitcoin/standard.hpp"

namespace tarvenix::rpc {
namespace {

using namespace bitcoin;

// m <k pushes> k OP_CHECKMULTISIG with 1 <= m <= k <= 16 and nothing after it. The pushes are
// not checked to be keys: the label describes the template only.
bool is_bare_multisig(ByteSpan script) {
    ScriptIterator it(script);
    Instruction ins;
    if (!it.next(ins) || ins.opcode < OP_1 || ins.opcode > OP_16) return false;
    const int required = *small_int_value(ins.opcode);
    int pushes = 0;
    while (it.next(ins) && ins.is_push() && ins.opcode != OP_0) ++pushes;
    // `ins` is the instruction that ended the loop and must be k. For 2 <a> <b> <c> 3
    // OP_CHECKMULTISIG, `required` is 2, `pushes` is 3 and `ins` is OP_3.
    if (it.failed() || ins.opcode < OP_1 || ins.opcode > OP_16) return false;
    if (*small_int_value(ins.opcode) != pushes || pushes < required) return false;
    // The last `next` must find nothing more, and `failed` tells a proper end from a broken push.
    return it.next(ins) && ins.opcode == OP_CHECKMULTISIG && !it.next(ins) && !it.failed();
}

bool is_witness_program(ByteSpan script, int version, std::size_t program_size) {
    const auto w = match_witness_program(script);
    // The two extra bytes are the version opcode and the push length, so a 32-byte program needs a
    // script of 34 bytes.
    return w && w->version == version && w->program.size() == program_size &&
           script.size() == program_size + 2;
}

}  // namespace

std::string to_core_asm_string(ByteSpan script, bool decode_signatures) {
    return script_to_asm(script, decode_signatures);
}

std::string_view get_script_type_label(ByteSpan script) {
    if (match_pay_to_pubkey(script)) return "pubkey";
    if (match_pay_to_pubkey_hash(script)) return "pubkeyhash";
    if (is_bare_multisig(script)) return "multisig";
    // The first byte is read below, so an empty script skips this part and ends as "nonstandard".
    if (!script.empty()) {
        // The first byte alone decides; what follows OP_RETURN is not looked at.
        if (script[0] == OP_RETURN) return "nulldata";
        if (match_pay_to_script_hash(script)) return "scripthash";
        if (is_witness_program(script, 0, 32)) return "witness_v0_scripthash";
        if (is_witness_program(script, 1, 32)) return "witness_v1_taproot";
        if (is_witness_program(script, 0, 20)) return "witness_v0_keyhash";
    }
    static constexpr std::uint8_t kAnchor[] = {0x51, 0x02, 0x4e, 0x73};
    if (script.size() == sizeof kAnchor && std::equal(script.begin(), script.end(), kAnchor)) return "anchor";
    return "nonstandard";
}

std::string get_script_type_descriptor(ByteSpan script, const std::optional<std::string>& address) {
    if (!address) return "raw(" + to_hex(script) + ")";
    return "addr(" + *address + ")";
}

nlohmann::json script_record(ByteSpan script, bitcoin::Network network, DescriptorForm form) {
    std::optional<std::string> address;
    // A script without an address is no error: "address" becomes null and the descriptor takes its
    // raw form.
    if (auto a = encode_address(script, network)) address = std::move(*a);
    const std::string desc = get_script_type_descriptor(script, address);
    nlohmann::json record;
    record["address"] = address ? nlohmann::json(*address) : nlohmann::json(nullptr);
    // This and "reqSigs" are always null, but the keys stay in the record.
    record["addresses"] = nullptr;
    record["asm"] = to_core_asm_string(script, false);
    if (form == DescriptorForm::Plain) {
        record["desc"] = desc;
    } else if (auto with_sum = add_descriptor_checksum(desc)) {
        record["desc"] = *with_sum;
    } else {
        record["desc"] = nullptr;
    }
    record["hex"] = to_hex(script);
    record["reqSigs"] = nullptr;
    record["type"] = get_script_type_label(script);
    return record;
}

}  // namespace tarvenix::rpc
