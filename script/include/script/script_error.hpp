// Why a script failed: one value per consensus or policy rule of the interpreter.
#pragma once

#include <optional>
#include <string_view>

namespace tarvenix::script {

enum class ScriptError {
    Ok,
    UnknownError,
    EvalFalse,
    OpReturn,
    // Size limits.
    ScriptSize,
    PushSize,
    OpCount,
    StackSize,
    SigCount,
    PubkeyCount,
    // Failed verify operations.
    Verify,
    EqualVerify,
    CheckMultisigVerify,
    CheckSigVerify,
    NumEqualVerify,
    // Logical, format and canonical-form errors.
    BadOpcode,
    DisabledOpcode,
    InvalidStackOperation,
    InvalidAltstackOperation,
    UnbalancedConditional,
    // Lock times.
    NegativeLocktime,
    UnsatisfiedLocktime,
    // Malleability.
    SigHashtype,
    SigDer,
    MinimalData,
    SigPushOnly,
    SigHighS,
    SigNullDummy,
    PubkeyType,
    CleanStack,
    MinimalIf,
    SigNullFail,
    // Soft-fork safety.
    DiscourageUpgradableNops,
    DiscourageUpgradableWitnessProgram,
    DiscourageUpgradableTaprootVersion,
    DiscourageOpSuccess,
    DiscourageUpgradablePubkeyType,
    // Segregated witness.
    WitnessProgramWrongLength,
    WitnessProgramWitnessEmpty,
    WitnessProgramMismatch,
    WitnessMalleated,
    WitnessMalleatedP2sh,
    WitnessUnexpected,
    WitnessPubkeyType,
    // Taproot.
    SchnorrSigSize,
    SchnorrSigHashtype,
    SchnorrSig,
    TaprootWrongControlSize,
    TapscriptValidationWeight,
    TapscriptCheckMultisig,
    TapscriptMinimalIf,
    TapscriptEmptyPubkey,
    // Constant script code.
    OpCodeSeparator,
    SigFindAndDelete,
};

// The display text of each error.
std::string_view to_string(ScriptError e);
// The short upper-case name used by the published script test corpora ("EVAL_FALSE", ...).
std::string_view name(ScriptError e);
std::optional<ScriptError> error_from_name(std::string_view name);

}  // namespace tarvenix::script
