/*
 * Supplies the per-network constants: names, message start bytes and genesis blocks. The genesis
 * blocks are assembled from a message, an output script and header values by one shared builder,
 * then kept in a static array that is indexed by the numeric value of Network.
 */
#include "bitcoin/network.hpp"

#include <string>

namespace tarvenix::bitcoin {

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Genesis coinbase: one input whose script pushes the difficulty 486604799, the number 4
// and the message, one 50 BTC output paying the given public-key script.
Block make_genesis(std::string_view message, const Script& output_script, std::uint32_t time,
                   std::uint32_t nonce, std::uint32_t bits) {
    Transaction tx;
    tx.version = 1;
    TxIn in;
    in.prevout.vout = OutPoint::kNullIndex;
    // The first push is the four bytes ff ff 00 1d. The 4 goes in as a byte string, giving 01 04;
    // push_int(4) would emit a single opcode and change the txid.
    in.script_sig.push_int(486604799).push(Bytes{4}).push(text_bytes(message));
    tx.inputs.push_back(in);
    tx.outputs.push_back(TxOut{50 * kCoin, output_script});
    Block block;
    block.header.version = 1;
    block.header.time = time;
    block.header.nonce = nonce;
    block.header.bits = bits;
    // With a single transaction the Merkle root is its txid. It has to be taken before tx is moved
    // into the block.
    block.header.merkle_root = tx.txid();
    block.txdata.push_back(std::move(tx));
    return block;
}

Script pay_to_pubkey(std::string_view pubkey_hex) {
    Script s;
    // The hex is dereferenced unchecked, so callers must pass valid hex.
    s.push(*from_hex(pubkey_hex)).op(OP_CHECKSIG);
    return s;
}

// Networks built here share the coinbase and thus the Merkle root; only time, nonce and bits set
// their headers apart.
Block satoshi_genesis(std::uint32_t time, std::uint32_t nonce, std::uint32_t bits) {
    return make_genesis("The Times 03/Jan/2009 Chancellor on brink of second bailout for banks",
                        pay_to_pubkey("04678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38"
                                      "c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5f"),
                        time, nonce, bits);
}

Block testnet4_genesis() {
    return make_genesis("03/May/2024 000000000000000000001ebd58c244970b3aa9d783bb001011fbe8ea8e98e00e",
                        pay_to_pubkey("000000000000000000000000000000000000000000000000000000000000000000"),
                        1714777860, 393743547, 0x1d00ffff);
}

}  // namespace

std::string_view network_name(Network n) {
    switch (n) {
        case Network::Bitcoin: return "bitcoin";
        case Network::Testnet: return "testnet";
        case Network::Testnet4: return "testnet4";
        case Network::Signet: return "signet";
        case Network::Regtest: return "regtest";
    }
    return "bitcoin";
}

// The inverse of network_name; the match is exact and case-sensitive.
std::optional<Network> network_from_name(std::string_view name) {
    for (Network n : kAllNetworks)
        if (network_name(n) == name) return n;
    return std::nullopt;
}

// Bytes are listed in the order they are sent, so no endianness conversion applies.
std::array<std::uint8_t, 4> message_start(Network n) {
    switch (n) {
        case Network::Bitcoin: return {0xf9, 0xbe, 0xb4, 0xd9};
        case Network::Testnet: return {0x0b, 0x11, 0x09, 0x07};
        case Network::Testnet4: return {0x1c, 0x16, 0x3f, 0x28};
        case Network::Signet: return {0x0a, 0x03, 0xcf, 0x40};
        case Network::Regtest: return {0xfa, 0xbf, 0xb5, 0xda};
    }
    return {};
}

const Block& genesis_block(Network n) {
    // Built once on the first call, so returned references stay valid until program exit. The
    // order of entries must follow the enumerator values.
    static const std::array<Block, 5> blocks = {
        satoshi_genesis(1231006505, 2083236893, 0x1d00ffff),
        satoshi_genesis(1296688602, 414098458, 0x1d00ffff),
        testnet4_genesis(),
        satoshi_genesis(1598918400, 52613770, 0x1e0377ae),
        satoshi_genesis(1296688602, 2, 0x207fffff),
    };
    return blocks[static_cast<std::size_t>(n)];
}

}  // namespace tarvenix::bitcoin
