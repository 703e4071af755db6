/*
 * Keeps script errors in one table, each with a short name and a readable sentence, and searches
 * it in both directions. to_string() and name() go from code to text through info(), while
 * error_from_name() goes from name to code. The table is constexpr and the lookups change no
 * state, so the returned views stay valid for the whole run of the program. An error added to the
 * enum needs a row here, or it will be reported as the unknown error.
 */
#include "script/script_error.hpp"

#include <array>

namespace tarvenix::script {

namespace {
// One row of the table. Both views point at string literals, which live as long as the program, so
// copies of a row or of its views do not dangle.
struct ErrorInfo {
    ScriptError error;
    // The key for error_from_name(). It has to be unique, because the first match wins. The
    // spelling does not follow the enumerator mechanically: SigNullFail is NULLFAIL and
    // MinimalData is MINIMALDATA, so names cannot be derived from the enum.
    std::string_view name;
    // Meant for people. No lookup here searches by it, so two rows could share a text without
    // confusing the search.
    std::string_view text;
};

// The element type and the count are deduced from the rows, so adding one needs no other change
// here. Position matters in one place: UnknownError must stay at index 1, where info() looks for
// its fallback. The other rows may be reordered freely, since the searches compare fields and do
// not index by the enum's value.
constexpr std::array kErrors{
    ErrorInfo{ScriptError::Ok, "OK", "No error"},
    ErrorInfo{ScriptError::UnknownError, "UNKNOWN_ERROR", "unknown error"},
    ErrorInfo{ScriptError::EvalFalse, "EVAL_FALSE",
              "Script evaluated without error but finished with a false/empty top stack element"},
    ErrorInfo{ScriptError::OpReturn, "OP_RETURN", "OP_RETURN was encountered"},
    ErrorInfo{ScriptError::ScriptSize, "SCRIPT_SIZE", "Script is too big"},
    ErrorInfo{ScriptError::PushSize, "PUSH_SIZE", "Push value size limit exceeded"},
    ErrorInfo{ScriptError::OpCount, "OP_COUNT", "Operation limit exceeded"},
    ErrorInfo{ScriptError::StackSize, "STACK_SIZE", "Stack size limit exceeded"},
    ErrorInfo{ScriptError::SigCount, "SIG_COUNT", "Signature count negative or greater than pubkey count"},
    ErrorInfo{ScriptError::PubkeyCount, "PUBKEY_COUNT", "Pubkey count negative or limit exceeded"},
    ErrorInfo{ScriptError::Verify, "VERIFY", "Script failed an OP_VERIFY operation"},
    ErrorInfo{ScriptError::EqualVerify, "EQUALVERIFY", "Script failed an OP_EQUALVERIFY operation"},
    ErrorInfo{ScriptError::CheckMultisigVerify, "CHECKMULTISIGVERIFY",
              "Script failed an OP_CHECKMULTISIGVERIFY operation"},
    ErrorInfo{ScriptError::CheckSigVerify, "CHECKSIGVERIFY", "Script failed an OP_CHECKSIGVERIFY operation"},
    ErrorInfo{ScriptError::NumEqualVerify, "NUMEQUALVERIFY", "Script failed an OP_NUMEQUALVERIFY operation"},
    ErrorInfo{ScriptError::BadOpcode, "BAD_OPCODE", "Opcode missing or not understood"},
    ErrorInfo{ScriptError::DisabledOpcode, "DISABLED_OPCODE", "Attempted to use a disabled opcode"},
    ErrorInfo{ScriptError::InvalidStackOperation, "INVALID_STACK_OPERATION",
              "Operation not valid with the current stack size"},
    ErrorInfo{ScriptError::InvalidAltstackOperation, "INVALID_ALTSTACK_OPERATION",
              "Operation not valid with the current altstack size"},
    ErrorInfo{ScriptError::UnbalancedConditional, "UNBALANCED_CONDITIONAL", "Invalid OP_IF construction"},
    ErrorInfo{ScriptError::NegativeLocktime, "NEGATIVE_LOCKTIME", "Negative locktime"},
    ErrorInfo{ScriptError::UnsatisfiedLocktime, "UNSATISFIED_LOCKTIME", "Locktime requirement not satisfied"},
    ErrorInfo{ScriptError::SigHashtype, "SIG_HASHTYPE", "Signature hash type missing or not understood"},
    ErrorInfo{ScriptError::SigDer, "SIG_DER", "Non-canonical DER signature"},
    ErrorInfo{ScriptError::MinimalData, "MINIMALDATA", "Data push larger than necessary"},
    ErrorInfo{ScriptError::SigPushOnly, "SIG_PUSHONLY", "Only push operators allowed in signatures"},
    ErrorInfo{ScriptError::SigHighS, "SIG_HIGH_S", "Non-canonical signature: S value is unnecessarily high"},
    ErrorInfo{ScriptError::SigNullDummy, "SIG_NULLDUMMY", "Dummy CHECKMULTISIG argument must be zero"},
    ErrorInfo{ScriptError::PubkeyType, "PUBKEYTYPE", "Public key is neither compressed or uncompressed"},
    ErrorInfo{ScriptError::CleanStack, "CLEANSTACK", "Stack size must be exactly one after execution"},
    ErrorInfo{ScriptError::MinimalIf, "MINIMALIF", "OP_IF/NOTIF argument must be minimal"},
    ErrorInfo{ScriptError::SigNullFail, "NULLFAIL", "Signature must be zero for failed CHECK(MULTI)SIG operation"},
    ErrorInfo{ScriptError::DiscourageUpgradableNops, "DISCOURAGE_UPGRADABLE_NOPS",
              "NOPx reserved for soft-fork upgrades"},
    ErrorInfo{ScriptError::DiscourageUpgradableWitnessProgram, "DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM",
              "Witness version reserved for soft-fork upgrades"},
    ErrorInfo{ScriptError::DiscourageUpgradableTaprootVersion, "DISCOURAGE_UPGRADABLE_TAPROOT_VERSION",
              "Taproot version reserved for soft-fork upgrades"},
    ErrorInfo{ScriptError::DiscourageOpSuccess, "DISCOURAGE_OP_SUCCESS", "OP_SUCCESSx reserved for soft-fork upgrades"},
    ErrorInfo{ScriptError::DiscourageUpgradablePubkeyType, "DISCOURAGE_UPGRADABLE_PUBKEYTYPE",
              "Public key version reserved for soft-fork upgrades"},
    ErrorInfo{ScriptError::WitnessProgramWrongLength, "WITNESS_PROGRAM_WRONG_LENGTH",
              "Witness program has incorrect length"},
    ErrorInfo{ScriptError::WitnessProgramWitnessEmpty, "WITNESS_PROGRAM_WITNESS_EMPTY",
              "Witness program was passed an empty witness"},
    ErrorInfo{ScriptError::WitnessProgramMismatch, "WITNESS_PROGRAM_MISMATCH", "Witness program hash mismatch"},
    ErrorInfo{ScriptError::WitnessMalleated, "WITNESS_MALLEATED", "Witness requires empty scriptSig"},
    ErrorInfo{ScriptError::WitnessMalleatedP2sh, "WITNESS_MALLEATED_P2SH",
              "Witness requires only-redeemscript scriptSig"},
    ErrorInfo{ScriptError::WitnessUnexpected, "WITNESS_UNEXPECTED", "Witness provided for non-witness script"},
    ErrorInfo{ScriptError::WitnessPubkeyType, "WITNESS_PUBKEYTYPE", "Using non-compressed keys in segwit"},
    ErrorInfo{ScriptError::SchnorrSigSize, "SCHNORR_SIG_SIZE", "Invalid Schnorr signature size"},
    ErrorInfo{ScriptError::SchnorrSigHashtype, "SCHNORR_SIG_HASHTYPE", "Invalid Schnorr signature hash type"},
    ErrorInfo{ScriptError::SchnorrSig, "SCHNORR_SIG", "Invalid Schnorr signature"},
    ErrorInfo{ScriptError::TaprootWrongControlSize, "TAPROOT_WRONG_CONTROL_SIZE",
              "Invalid Taproot control block size"},
    ErrorInfo{ScriptError::TapscriptValidationWeight, "TAPSCRIPT_VALIDATION_WEIGHT",
              "Too much signature validation relative to witness weight"},
    ErrorInfo{ScriptError::TapscriptCheckMultisig, "TAPSCRIPT_CHECKMULTISIG",
              "OP_CHECKMULTISIG(VERIFY) is not available in tapscript"},
    ErrorInfo{ScriptError::TapscriptMinimalIf, "TAPSCRIPT_MINIMALIF",
              "OP_IF/NOTIF argument must be minimal in tapscript"},
    ErrorInfo{ScriptError::TapscriptEmptyPubkey, "TAPSCRIPT_EMPTY_PUBKEY", "Empty public key in tapscript"},
    ErrorInfo{ScriptError::OpCodeSeparator, "OP_CODESEPARATOR", "Using OP_CODESEPARATOR in non-witness script"},
    ErrorInfo{ScriptError::SigFindAndDelete, "SIG_FINDANDDELETE", "Signature is found in scriptCode"},
};

// Searches by the error field instead of using the code as an index, so gaps or a new order in the
// enum cannot shift the texts. The reference points into kErrors, which has static storage, and
// may be kept.
const ErrorInfo& info(ScriptError e) {
    for (const auto& i : kErrors)
        if (i.error == e) return i;
    // Index 1 is the UnknownError row. A code without a row therefore reads as UNKNOWN_ERROR, and
    // callers need no check for a missing entry.
    return kErrors[1];
}
}  // namespace

std::string_view to_string(ScriptError e) { return info(e).text; }

// VerifyError::debug() wraps this name, so EvalFalse shows up there as Script(EVAL_FALSE).
std::string_view name(ScriptError e) { return info(e).name; }

// The reverse of name() for codes that have a row. "OK" is a name like the others and gives
// ScriptError::Ok, so a filled result does not by itself mean a failure.
std::optional<ScriptError> error_from_name(std::string_view n) {
    // Compares the whole name and minds case: "EVAL_FALSE" is found, "eval_false" and "EvalFalse"
    // are not.
    for (const auto& i : kErrors)
        if (i.name == n) return i.error;
    // No fallback row here, unlike info(): "UNKNOWN_ERROR" is itself a valid name, and a misspelt
    // or empty one must stay distinguishable from it.
    return std::nullopt;
}

}  // namespace tarvenix::script
