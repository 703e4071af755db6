/*
 * Turns a mempool error into a display sentence or a debug name, adding the wrapped chain error's
 * own text to a consensus failure.
 */
#include "domain/mempool.hpp"

namespace tarvenix::domain {

std::string MempoolError::to_string() const {
    switch (kind_) {
        case Kind::ConsensusValidation:
            // An error built from the bare kind has no inner_, so the sentence then ends after the
            // colon.
            return "The transaction failed consensus validation: " + (inner_ ? inner_->to_string() : std::string());
        case Kind::FullMempool: return "The mempool is full and cannot accept any more transactions";
        case Kind::ConflictingTransaction: return "The transaction conflicts with another transaction in the mempool";
        case Kind::DuplicatedInputs: return "The transaction has duplicate inputs";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return {};
}

std::string MempoolError::debug() const {
    switch (kind_) {
        case Kind::ConsensusValidation:
            return "ConsensusValidation(" + (inner_ ? inner_->debug() : std::string()) + ")";
        case Kind::FullMempool: return "FullMempool";
        case Kind::ConflictingTransaction: return "ConflictingTransaction";
        case Kind::DuplicatedInputs: return "DuplicatedInputs";
    }
    return {};
}

}  // namespace tarvenix::domain
