// The consensus script interpreter: legacy script, P2SH, witness version 0, taproot and
// tapscript, with the policy flags of the reference test corpora.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hex.hpp"
#include "bitcoin/transaction.hpp"
#include "script/script_error.hpp"
#include "script/script_num.hpp"
#include "script/sighash.hpp"

namespace tarvenix::script {

// Verification flags, bit for bit as the reference implementation numbers them.
namespace flags {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kP2sh = 1u << 0;
inline constexpr std::uint32_t kStrictEnc = 1u << 1;
inline constexpr std::uint32_t kDerSig = 1u << 2;
inline constexpr std::uint32_t kLowS = 1u << 3;
inline constexpr std::uint32_t kNullDummy = 1u << 4;
inline constexpr std::uint32_t kSigPushOnly = 1u << 5;
inline constexpr std::uint32_t kMinimalData = 1u << 6;
inline constexpr std::uint32_t kDiscourageUpgradableNops = 1u << 7;
inline constexpr std::uint32_t kCleanStack = 1u << 8;
inline constexpr std::uint32_t kCheckLockTimeVerify = 1u << 9;
inline constexpr std::uint32_t kCheckSequenceVerify = 1u << 10;
inline constexpr std::uint32_t kWitness = 1u << 11;
inline constexpr std::uint32_t kDiscourageUpgradableWitnessProgram = 1u << 12;
inline constexpr std::uint32_t kMinimalIf = 1u << 13;
inline constexpr std::uint32_t kNullFail = 1u << 14;
inline constexpr std::uint32_t kWitnessPubkeyType = 1u << 15;
inline constexpr std::uint32_t kConstScriptCode = 1u << 16;
inline constexpr std::uint32_t kTaproot = 1u << 17;
inline constexpr std::uint32_t kDiscourageUpgradableTaprootVersion = 1u << 18;
inline constexpr std::uint32_t kDiscourageOpSuccess = 1u << 19;
inline constexpr std::uint32_t kDiscourageUpgradablePubkeyType = 1u << 20;
}  // namespace flags

inline constexpr std::size_t kMaxScriptSize = 10'000;
inline constexpr std::size_t kMaxElementSize = 520;
inline constexpr int kMaxOpsPerScript = 201;
inline constexpr int kMaxPubkeysPerMultisig = 20;
inline constexpr std::size_t kMaxStackSize = 1000;
inline constexpr std::int64_t kLocktimeThreshold = 500'000'000;
inline constexpr std::int64_t kValidationWeightPerSigop = 50;
inline constexpr std::int64_t kValidationWeightOffset = 50;

using Stack = std::vector<Bytes>;

// What the interpreter asks of the transaction being verified. The defaults fail every
// check (a script evaluated outside a transaction).
class SignatureChecker {
public:
    virtual ~SignatureChecker() = default;
    virtual bool check_ecdsa_signature(ByteSpan sig, ByteSpan pubkey, ByteSpan script_code, SigVersion sigversion) const;
    // On failure sets error to the rule that failed.
    virtual bool check_schnorr_signature(ByteSpan sig, ByteSpan pubkey, SigVersion sigversion, ExecutionData& exec,
                                         ScriptError& error) const;
    virtual bool check_lock_time(const ScriptNum& lock_time) const;
    virtual bool check_sequence(const ScriptNum& sequence) const;
};

class TransactionSignatureChecker : public SignatureChecker {
public:
    // tx and txdata must outlive the checker.
    TransactionSignatureChecker(const bitcoin::Transaction& tx, std::size_t input, bitcoin::Amount amount,
                                const PrecomputedData& txdata)
        : tx_(tx), input_(input), amount_(amount), txdata_(txdata) {}

    bool check_ecdsa_signature(ByteSpan sig, ByteSpan pubkey, ByteSpan script_code, SigVersion sigversion) const override;
    bool check_schnorr_signature(ByteSpan sig, ByteSpan pubkey, SigVersion sigversion, ExecutionData& exec,
                                 ScriptError& error) const override;
    bool check_lock_time(const ScriptNum& lock_time) const override;
    bool check_sequence(const ScriptNum& sequence) const override;

protected:
    // The signature verifications proper; a subclass may cache their results.
    virtual bool verify_ecdsa(ByteSpan der_sig, ByteSpan pubkey, const bitcoin::uint256& sighash) const;
    virtual bool verify_schnorr(ByteSpan sig64, ByteSpan xonly_pubkey, const bitcoin::uint256& sighash) const;

private:
    const bitcoin::Transaction& tx_;
    std::size_t input_;
    bitcoin::Amount amount_;
    const PrecomputedData& txdata_;
};

// Runs one script on the stack. Returns false with error set on failure.
bool eval_script(Stack& stack, ByteSpan script, std::uint32_t flags, const SignatureChecker& checker,
                 SigVersion sigversion, ExecutionData& exec, ScriptError& error);

// Verifies one input: its signature script, the spent output's script and the witness.
// Returns ScriptError::Ok when the spend is valid.
ScriptError verify_script(ByteSpan script_sig, ByteSpan script_pubkey, const bitcoin::Witness& witness,
                          std::uint32_t flags, const SignatureChecker& checker);

// Script shape helpers.
bool is_push_only(ByteSpan script);
// Removes every occurrence of `pattern` at an instruction boundary; returns the count.
std::size_t find_and_delete(Bytes& script, ByteSpan pattern);

}  // namespace tarvenix::script
