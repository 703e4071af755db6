// Instruction reader with the exact position semantics consensus code depends on: after a
// truncated push the position stays past the opcode and any complete length bytes.
#pragma once

#include <cstdint>

#include "base/hex.hpp"
#include "bitcoin/script.hpp"

namespace tarvenix::script {

struct ScriptOp {
    std::uint8_t opcode = 0;
    ByteSpan push;
};

class ScriptReader {
public:
    explicit ScriptReader(ByteSpan script) : s_(script) {}

    // False at the end of the script or at a truncated push.
    bool next(ScriptOp& op) {
        op.push = {};
        if (pos_ >= s_.size()) return false;
        op.opcode = s_[pos_++];
        if (op.opcode > bitcoin::OP_PUSHDATA4) return true;
        std::size_t len = op.opcode;
        std::size_t len_bytes = 0;
        if (op.opcode == bitcoin::OP_PUSHDATA1) len_bytes = 1;
        else if (op.opcode == bitcoin::OP_PUSHDATA2) len_bytes = 2;
        else if (op.opcode == bitcoin::OP_PUSHDATA4) len_bytes = 4;
        if (len_bytes != 0) {
            if (s_.size() - pos_ < len_bytes) return false;
            len = 0;
            for (std::size_t i = 0; i < len_bytes; ++i) len |= static_cast<std::size_t>(s_[pos_ + i]) << (8 * i);
            pos_ += len_bytes;
        }
        if (s_.size() - pos_ < len) return false;
        op.push = s_.subspan(pos_, len);
        pos_ += len;
        return true;
    }

    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= s_.size(); }

private:
    ByteSpan s_;
    std::size_t pos_ = 0;
};

}  // namespace tarvenix::script
