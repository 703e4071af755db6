#include "asm_parser.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "bitcoin/script.hpp"
#include "script/interpreter.hpp"

namespace tarvenix::script::testing {

using namespace bitcoin;

namespace {
struct OpName {
    std::string_view name;
    std::uint8_t op;
};

constexpr std::array kOpNames{
    OpName{"0", OP_0}, OpName{"FALSE", OP_0}, OpName{"PUSHDATA1", OP_PUSHDATA1}, OpName{"PUSHDATA2", OP_PUSHDATA2},
    OpName{"PUSHDATA4", OP_PUSHDATA4}, OpName{"1NEGATE", OP_1NEGATE}, OpName{"RESERVED", OP_RESERVED},
    OpName{"TRUE", OP_1}, OpName{"NOP", OP_NOP}, OpName{"VER", OP_VER}, OpName{"IF", OP_IF},
    OpName{"NOTIF", OP_NOTIF}, OpName{"VERIF", OP_VERIF}, OpName{"VERNOTIF", OP_VERNOTIF}, OpName{"ELSE", OP_ELSE},
    OpName{"ENDIF", OP_ENDIF}, OpName{"VERIFY", OP_VERIFY}, OpName{"RETURN", OP_RETURN},
    OpName{"TOALTSTACK", OP_TOALTSTACK}, OpName{"FROMALTSTACK", OP_FROMALTSTACK}, OpName{"2DROP", OP_2DROP},
    OpName{"2DUP", OP_2DUP}, OpName{"3DUP", OP_3DUP}, OpName{"2OVER", OP_2OVER}, OpName{"2ROT", OP_2ROT},
    OpName{"2SWAP", OP_2SWAP}, OpName{"IFDUP", OP_IFDUP}, OpName{"DEPTH", OP_DEPTH}, OpName{"DROP", OP_DROP},
    OpName{"DUP", OP_DUP}, OpName{"NIP", OP_NIP}, OpName{"OVER", OP_OVER}, OpName{"PICK", OP_PICK},
    OpName{"ROLL", OP_ROLL}, OpName{"ROT", OP_ROT}, OpName{"SWAP", OP_SWAP}, OpName{"TUCK", OP_TUCK},
    OpName{"CAT", OP_CAT}, OpName{"SUBSTR", OP_SUBSTR}, OpName{"LEFT", OP_LEFT}, OpName{"RIGHT", OP_RIGHT},
    OpName{"SIZE", OP_SIZE}, OpName{"INVERT", OP_INVERT}, OpName{"AND", OP_AND}, OpName{"OR", OP_OR},
    OpName{"XOR", OP_XOR}, OpName{"EQUAL", OP_EQUAL}, OpName{"EQUALVERIFY", OP_EQUALVERIFY},
    OpName{"RESERVED1", OP_RESERVED1}, OpName{"RESERVED2", OP_RESERVED2}, OpName{"1ADD", OP_1ADD},
    OpName{"1SUB", OP_1SUB}, OpName{"2MUL", OP_2MUL}, OpName{"2DIV", OP_2DIV}, OpName{"NEGATE", OP_NEGATE},
    OpName{"ABS", OP_ABS}, OpName{"NOT", OP_NOT}, OpName{"0NOTEQUAL", OP_0NOTEQUAL}, OpName{"ADD", OP_ADD},
    OpName{"SUB", OP_SUB}, OpName{"MUL", OP_MUL}, OpName{"DIV", OP_DIV}, OpName{"MOD", OP_MOD},
    OpName{"LSHIFT", OP_LSHIFT}, OpName{"RSHIFT", OP_RSHIFT}, OpName{"BOOLAND", OP_BOOLAND},
    OpName{"BOOLOR", OP_BOOLOR}, OpName{"NUMEQUAL", OP_NUMEQUAL}, OpName{"NUMEQUALVERIFY", OP_NUMEQUALVERIFY},
    OpName{"NUMNOTEQUAL", OP_NUMNOTEQUAL}, OpName{"LESSTHAN", OP_LESSTHAN}, OpName{"GREATERTHAN", OP_GREATERTHAN},
    OpName{"LESSTHANOREQUAL", OP_LESSTHANOREQUAL}, OpName{"GREATERTHANOREQUAL", OP_GREATERTHANOREQUAL},
    OpName{"MIN", OP_MIN}, OpName{"MAX", OP_MAX}, OpName{"WITHIN", OP_WITHIN}, OpName{"RIPEMD160", OP_RIPEMD160},
    OpName{"SHA1", OP_SHA1}, OpName{"SHA256", OP_SHA256}, OpName{"HASH160", OP_HASH160},
    OpName{"HASH256", OP_HASH256}, OpName{"CODESEPARATOR", OP_CODESEPARATOR}, OpName{"CHECKSIG", OP_CHECKSIG},
    OpName{"CHECKSIGVERIFY", OP_CHECKSIGVERIFY}, OpName{"CHECKMULTISIG", OP_CHECKMULTISIG},
    OpName{"CHECKMULTISIGVERIFY", OP_CHECKMULTISIGVERIFY}, OpName{"NOP1", OP_NOP1},
    OpName{"CHECKLOCKTIMEVERIFY", OP_CHECKLOCKTIMEVERIFY}, OpName{"NOP2", OP_NOP2},
    OpName{"CHECKSEQUENCEVERIFY", OP_CHECKSEQUENCEVERIFY}, OpName{"NOP3", OP_NOP3}, OpName{"NOP4", OP_NOP4},
    OpName{"NOP5", OP_NOP5}, OpName{"NOP6", OP_NOP6}, OpName{"NOP7", OP_NOP7}, OpName{"NOP8", OP_NOP8},
    OpName{"NOP9", OP_NOP9}, OpName{"NOP10", OP_NOP10}, OpName{"CHECKSIGADD", OP_CHECKSIGADD},
    OpName{"INVALIDOPCODE", OP_INVALIDOPCODE},
};

struct FlagName {
    std::string_view name;
    std::uint32_t bit;
};

constexpr std::array kFlagNames{
    FlagName{"NONE", flags::kNone},
    FlagName{"P2SH", flags::kP2sh},
    FlagName{"STRICTENC", flags::kStrictEnc},
    FlagName{"DERSIG", flags::kDerSig},
    FlagName{"LOW_S", flags::kLowS},
    FlagName{"NULLDUMMY", flags::kNullDummy},
    FlagName{"SIGPUSHONLY", flags::kSigPushOnly},
    FlagName{"MINIMALDATA", flags::kMinimalData},
    FlagName{"DISCOURAGE_UPGRADABLE_NOPS", flags::kDiscourageUpgradableNops},
    FlagName{"CLEANSTACK", flags::kCleanStack},
    FlagName{"CHECKLOCKTIMEVERIFY", flags::kCheckLockTimeVerify},
    FlagName{"CHECKSEQUENCEVERIFY", flags::kCheckSequenceVerify},
    FlagName{"WITNESS", flags::kWitness},
    FlagName{"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", flags::kDiscourageUpgradableWitnessProgram},
    FlagName{"MINIMALIF", flags::kMinimalIf},
    FlagName{"NULLFAIL", flags::kNullFail},
    FlagName{"WITNESS_PUBKEYTYPE", flags::kWitnessPubkeyType},
    FlagName{"CONST_SCRIPTCODE", flags::kConstScriptCode},
    FlagName{"TAPROOT", flags::kTaproot},
    FlagName{"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", flags::kDiscourageUpgradableTaprootVersion},
    FlagName{"DISCOURAGE_OP_SUCCESS", flags::kDiscourageOpSuccess},
    FlagName{"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", flags::kDiscourageUpgradablePubkeyType},
};

bool is_number(std::string_view w) {
    if (w.starts_with('-')) w.remove_prefix(1);
    if (w.empty()) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

std::optional<Bytes> parse_asm(std::string_view text) {
    Script out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\n", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view w = text.substr(start, end - start);
        pos = end;
        if (is_number(w)) {
            std::int64_t n = 0;
            const auto r = std::from_chars(w.data(), w.data() + w.size(), n);
            if (r.ec != std::errc{} || n > 0xffffffffLL || n < -0xffffffffLL) return std::nullopt;
            out.push_int(n);
        } else if (w.starts_with("0x") && w.size() > 2) {
            auto raw = from_hex(w.substr(2));
            if (!raw) return std::nullopt;
            out.bytes().insert(out.bytes().end(), raw->begin(), raw->end());
        } else if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') {
            const std::string_view s = w.substr(1, w.size() - 2);
            out.push(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        } else {
            const std::string_view name = w.starts_with("OP_") ? w.substr(3) : w;
            bool found = false;
            for (const auto& o : kOpNames) {
                if (o.name == name) {
                    out.op(o.op);
                    found = true;
                    break;
                }
            }
            if (!found) return std::nullopt;
        }
    }
    return std::move(out.bytes());
}

std::optional<std::uint32_t> parse_flags(std::string_view text) {
    std::uint32_t result = 0;
    std::size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(pos, end - pos);
        bool found = false;
        for (const auto& f : kFlagNames) {
            if (f.name == name) {
                result |= f.bit;
                found = true;
            }
        }
        if (!found) return std::nullopt;
        pos = end + 1;
    }
    return result;
}

}  // namespace tarvenix::script::testing
