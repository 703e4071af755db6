// Why the Electrum server could not answer a request. Never sent: every kind becomes the one
// internal-error reply; the text is for logs and tests.
#pragma once

#include <string>

namespace tarvenix::electrum {

struct Error {
    enum class Kind {
        MissingParam,   // a required parameter is absent
        InvalidParam,   // a parameter does not convert to its type
        Chain,          // the chain state failed
        Wallet,         // the wallet failed
        Broadcast,      // the node refused or failed a broadcast
        NodeTimeout,    // the node did not answer in time
        TxNotCached,    // the wallet holds no such transaction (or no proof of it)
        UnknownMethod,  // no method of that name
        ScanQueueFull,  // too many scripts already wait for a rescan
    };

    Kind kind = Kind::UnknownMethod;
    std::string detail;  // what failed, when there is more to say

    static Error missing_param(std::size_t index) { return {Kind::MissingParam, "parameter " + std::to_string(index)}; }
    static Error invalid_param(std::size_t index) { return {Kind::InvalidParam, "parameter " + std::to_string(index)}; }
};

// The kind's fixed text, followed by ": " and the detail when there is one.
std::string to_string(const Error& e);

}  // namespace tarvenix::electrum
