/*
 * Renders a script as text, one item per instruction separated by spaces. Short pushes are printed
 * as decimal numbers, longer ones as hex, and other opcodes by name. On request, a push that has
 * the form of a signature gets its last byte replaced by a sighash name in brackets.
 */
#include "bitcoin/script_asm.hpp"

#include <optional>

#include "bitcoin/opcodes.hpp"
#include "bitcoin/script.hpp"

namespace tarvenix::bitcoin {
namespace {

constexpr std::size_t kMaxScriptSize = 10000;

// The value of a push of up to 4 bytes read as a script number, minimally encoded or not, as
// Bitcoin Core prints it (a lone 0x80, negative zero, prints as 0); nullopt for longer pushes.
std::optional<std::int64_t> script_number(ByteSpan v) {
    if (v.empty()) return 0;
    if (v.size() > 4) return std::nullopt;
    std::int64_t magnitude = 0;
    for (std::size_t i = 0; i < v.size(); ++i) magnitude |= static_cast<std::int64_t>(v[i]) << (8 * i);
    // The sign is the top bit of the last byte: 05 80 reads as 0x8005, the sign bit is 0x8000, and
    // the result is -5.
    const std::int64_t sign_bit = std::int64_t{0x80} << (8 * (v.size() - 1));
    if (magnitude & sign_bit) return -(magnitude & ~sign_bit);
    return magnitude;
}

const char* sighash_name(std::uint8_t type) {
    switch (type) {
        case 0x01: return "ALL";
        case 0x02: return "NONE";
        case 0x03: return "SINGLE";
        case 0x81: return "ALL|ANYONECANPAY";
        case 0x82: return "NONE|ANYONECANPAY";
        case 0x83: return "SINGLE|ANYONECANPAY";
        // A null result makes script_to_asm print the whole push as hex.
        default: return nullptr;
    }
}

}  // namespace

// Checks the layout only, not the curve values. The order of tests matters, as each length is
// verified before it is used as an offset.
bool is_valid_signature_encoding(ByteSpan sig) {
    // 0x30 len 0x02 lenR R 0x02 lenS S hashtype, with R and S positive and minimal.
    if (sig.size() < 9 || sig.size() > 73) return false;
    if (sig[0] != 0x30 || sig[1] != sig.size() - 3) return false;
    const std::size_t len_r = sig[3];
    if (5 + len_r >= sig.size()) return false;
    const std::size_t len_s = sig[5 + len_r];
    // Seven bytes surround R and S: four tags and lengths, the two-byte header and the hash type.
    if (len_r + len_s + 7 != sig.size()) return false;
    if (sig[2] != 0x02 || len_r == 0) return false;
    if ((sig[4] & 0x80) != 0) return false;
    // A leading zero is allowed only when the next byte would otherwise read as negative.
    if (len_r > 1 && sig[4] == 0x00 && (sig[5] & 0x80) == 0) return false;
    if (sig[len_r + 4] != 0x02 || len_s == 0) return false;
    if ((sig[len_r + 6] & 0x80) != 0) return false;
    if (len_s > 1 && sig[len_r + 6] == 0x00 && (sig[len_r + 7] & 0x80) == 0) return false;
    return true;
}

std::string script_to_asm(ByteSpan script, bool decode_sighash) {
    // Such scripts can't be spent, so their data is not decoded as signatures.
    const bool unspendable = (!script.empty() && script[0] == OP_RETURN) || script.size() > kMaxScriptSize;
    const bool try_sighash = decode_sighash && !unspendable;
    std::string out;
    ScriptIterator it(script);
    Instruction ins;
    while (it.position() < script.size()) {
        if (!out.empty()) out += ' ';
        // The loop runs only while bytes remain, so false here means a truncated push, not the
        // end.
        if (!it.next(ins)) {
            out += "[error]";
            break;
        }
        if (!ins.is_push()) {
            out += op_name(ins.opcode);
            continue;
        }
        if (auto n = script_number(ins.push)) {
            out += std::to_string(*n);
            continue;
        }
        const char* sighash = nullptr;
        if (try_sighash && is_valid_signature_encoding(ins.push)) sighash = sighash_name(ins.push.back());
        if (sighash != nullptr) {
            out += to_hex(ins.push.first(ins.push.size() - 1));
            out += '[';
            out += sighash;
            out += ']';
        } else {
            out += to_hex(ins.push);
        }
    }
    return out;
}

}  // namespace tarvenix::bitcoin
