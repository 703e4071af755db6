#include "script/der.hpp"

#include <array>
#include <cstring>

#include "bitcoin/secp256k1_context.hpp"

namespace tarvenix::script {

bool is_valid_signature_encoding(ByteSpan sig) {
    // 0x30 [total-length] 0x02 [R-length] [R] 0x02 [S-length] [S] [hashtype]
    const std::size_t size = sig.size();
    if (size < 9 || size > 73) return false;
    if (sig[0] != 0x30) return false;
    if (sig[1] != size - 3) return false;
    const std::size_t len_r = sig[3];
    if (5 + len_r >= size) return false;
    const std::size_t len_s = sig[5 + len_r];
    if (len_r + len_s + 7 != size) return false;
    if (sig[2] != 0x02) return false;
    if (len_r == 0) return false;
    if (sig[4] & 0x80) return false;  // negative R
    if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;  // padded R
    if (sig[len_r + 4] != 0x02) return false;
    if (len_s == 0) return false;
    if (sig[len_r + 6] & 0x80) return false;  // negative S
    if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;  // padded S
    return true;
}

namespace {
// Reads one length field; long forms with any number of leading zero bytes are accepted.
bool read_length(ByteSpan in, std::size_t& pos, std::size_t& len) {
    if (pos == in.size()) return false;
    std::size_t lenbyte = in[pos++];
    if (!(lenbyte & 0x80)) {
        len = lenbyte;
        return true;
    }
    lenbyte -= 0x80;
    if (lenbyte > in.size() - pos) return false;
    while (lenbyte > 0 && in[pos] == 0) {
        ++pos;
        --lenbyte;
    }
    if (lenbyte >= sizeof(std::size_t)) return false;
    len = 0;
    while (lenbyte > 0) {
        len = (len << 8) + in[pos++];
        --lenbyte;
    }
    return true;
}

bool read_integer(ByteSpan in, std::size_t& pos, std::size_t& start, std::size_t& len) {
    if (pos == in.size() || in[pos] != 0x02) return false;
    ++pos;
    if (!read_length(in, pos, len)) return false;
    if (len > in.size() - pos) return false;
    start = pos;
    pos += len;
    return true;
}

// Copies a big-endian integer into 32 bytes after dropping leading zeros; false on overflow.
bool copy_scalar(ByteSpan in, std::size_t start, std::size_t len, std::uint8_t* out32) {
    while (len > 0 && in[start] == 0) {
        ++start;
        --len;
    }
    if (len > 32) return false;
    std::memcpy(out32 + 32 - len, in.data() + start, len);
    return true;
}
}  // namespace

bool parse_der_lax(ByteSpan in, secp256k1_ecdsa_signature& out) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    std::size_t pos = 0;
    if (pos == in.size() || in[pos] != 0x30) return false;
    ++pos;
    // The sequence length is skipped, not checked.
    if (pos == in.size()) return false;
    std::size_t lenbyte = in[pos++];
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > in.size() - pos) return false;
        pos += lenbyte;
    }
    std::size_t r_start = 0, r_len = 0, s_start = 0, s_len = 0;
    if (!read_integer(in, pos, r_start, r_len)) return false;
    if (!read_integer(in, pos, s_start, s_len)) return false;

    std::array<std::uint8_t, 64> compact{};
    bool ok = copy_scalar(in, r_start, r_len, compact.data()) && copy_scalar(in, s_start, s_len, compact.data() + 32);
    if (ok) ok = secp256k1_ecdsa_signature_parse_compact(ctx, &out, compact.data()) == 1;
    if (!ok) {
        compact.fill(0);
        secp256k1_ecdsa_signature_parse_compact(ctx, &out, compact.data());
    }
    return true;
}

bool is_low_s(ByteSpan der) {
    secp256k1_ecdsa_signature sig;
    if (!parse_der_lax(der, sig)) return false;
    return secp256k1_ecdsa_signature_normalize(bitcoin::secp_context(), nullptr, &sig) == 0;
}

}  // namespace tarvenix::script
