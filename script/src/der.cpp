/*
 * Walks a loosely DER-encoded signature with one cursor that the helpers share and advance:
 * sequence tag, skipped length, then R and S. Both numbers are packed into a 64-byte compact form
 * for libsecp256k1. is_low_s reuses the parser and asks the library whether normalizing would
 * change S.
 */
#include "script/der.hpp"

#include <array>
#include <cstring>

#include "bitcoin/secp256k1_context.hpp"

namespace tarvenix::script {

namespace {
// Reads one length field; long forms with any number of leading zero bytes are accepted.
bool read_length(ByteSpan in, std::size_t& pos, std::size_t& len) {
    if (pos == in.size()) return false;
    std::size_t lenbyte = in[pos++];
    if (!(lenbyte & 0x80)) {
        len = lenbyte;
        return true;
    }
    // The low seven bits count the length bytes that follow: 0x82 0x01 0x00 reads two and gives
    // 256.
    lenbyte -= 0x80;
    if (lenbyte > in.size() - pos) return false;
    while (lenbyte > 0 && in[pos] == 0) {
        ++pos;
        --lenbyte;
    }
    // Staying below the width of size_t keeps the shifts in the loop from overflowing.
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
    // Compared with the bytes left, since pos + len could wrap for a huge len.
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
    // Right-aligned; the bytes in front stay zero because the caller cleared the buffer.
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
        // R may already have been copied when S fails, so the buffer is cleared before out is
        // filled.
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
