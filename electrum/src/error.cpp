/*
 * Turns an Error into one line of text: a fixed phrase for its kind, then the detail where there
 * is one.
 */
#include "electrum/error.hpp"

namespace tarvenix::electrum {

namespace {

const char* kind_text(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::MissingParam: return "Missing parameter";
        case Error::Kind::InvalidParam: return "Invalid parameter";
        case Error::Kind::Chain: return "Chain state error";
        case Error::Kind::Wallet: return "Wallet error";
        case Error::Kind::Broadcast: return "Broadcast failed";
        case Error::Kind::NodeTimeout: return "The node did not answer";
        case Error::Kind::TxNotCached: return "Transaction not cached";
        case Error::Kind::UnknownMethod: return "Unknown method";
        case Error::Kind::ScanQueueFull: return "Too many scripts wait for a rescan";
    }
    // Reached only by a value outside the cases above.
    return "Unknown error";
}

}  // namespace

std::string to_string(const Error& e) {
    std::string text = kind_text(e.kind);
    // UnknownMethod with the detail "foo" gives "Unknown method: foo"; NodeTimeout, made with an
    // empty detail, gets no trailing colon.
    if (!e.detail.empty()) text += ": " + e.detail;
    return text;
}

}  // namespace tarvenix::electrum
