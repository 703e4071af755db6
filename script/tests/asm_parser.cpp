/*
 * Turns the written scripts and flag lists of the test corpora into script bytes and flag bits.
 * parse_asm splits its text at blanks and tries each word as a decimal number, raw hex, a quoted
 * string and an opcode name, in that order. parse_flags splits at commas and looks each name up in
 * a constant table. Both give up on the whole text at the first word they cannot read and return
 * nullopt, so no partial result gets out.
 */
#include "asm_parser.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "bitcoin/opcodes.hpp"
#include "bitcoin/script.hpp"
#include "script/interpreter.hpp"

namespace tarvenix::script::testing {

using namespace bitcoin;

namespace {
struct OpName {
    std::string_view name;
    std::uint8_t op;
};

// Names the corpora use besides the canonical ones bitcoin::op_name gives.
constexpr std::array kOpAliases{
    OpName{"0", OP_0},
    OpName{"FALSE", OP_0},
    OpName{"TRUE", OP_1},
    OpName{"1NEGATE", OP_1NEGATE},
    OpName{"NOP2", OP_NOP2},
    OpName{"NOP3", OP_NOP3},
};

// An opcode by its name without the OP_ prefix.
std::optional<std::uint8_t> opcode_named(std::string_view name) {
    for (const auto& a : kOpAliases)
        if (a.name == name) return a.op;
    // Asks op_name about each byte value, so there is no second opcode list to keep in step.
    for (unsigned op = 0; op < 256; ++op) {
        const std::string_view n = op_name(static_cast<std::uint8_t>(op));
        // "OP_UNKNOWN" has the prefix too; without its own test the word UNKNOWN would match an
        // unassigned byte.
        if (n != "OP_UNKNOWN" && n.starts_with("OP_") && n.substr(3) == name) return static_cast<std::uint8_t>(op);
    }
    return std::nullopt;
}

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

// Digits with an optional minus; a lone "-" or "+5" is no number. The word 0 counts as one, so the
// alias "0" is reached only through OP_0.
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
            // is_number accepts any count of digits, so values beyond int64 are caught here
            // through r.ec. Both limits are included: 4294967295 passes, 4294967296 does not.
            if (r.ec != std::errc{} || n > 0xffffffffLL || n < -0xffffffffLL) return std::nullopt;
            out.push_int(n);
        } else if (w.starts_with("0x") && w.size() > 2) {
            auto raw = from_hex(w.substr(2));
            if (!raw) return std::nullopt;
            // Added as it stands, without a push opcode: 0x51 puts the byte 51 into the script.
            // This lets a test spell out encodings that push would not produce.
            out.bytes().insert(out.bytes().end(), raw->begin(), raw->end());
        } else if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') {
            // Two quotes with nothing between push an empty string. Words were split at blanks
            // before, so a quoted string cannot contain one.
            const std::string_view s = w.substr(1, w.size() - 2);
            out.push(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        } else {
            // The prefix is optional: DUP and OP_DUP mean the same.
            const auto op = opcode_named(w.starts_with("OP_") ? w.substr(3) : w);
            if (!op) return std::nullopt;
            out.op(*op);
        }
    }
    return std::move(out.bytes());
}

std::optional<std::uint32_t> parse_flags(std::string_view text) {
    std::uint32_t result = 0;
    std::size_t pos = 0;
    // The <= makes a trailing comma an error: after "P2SH," pos is 5, equal to the size, and the
    // empty name is not found. Empty text skips the loop and gives 0.
    while (pos <= text.size() && !text.empty()) {
        std::size_t end = text.find(',', pos);
        if (end == std::string_view::npos) end = text.size();
        // Blanks are not trimmed, so "P2SH, WITNESS" fails on its second name.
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
