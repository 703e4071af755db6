/*
 * Stores a chain as one byte string and builds it again from that string. The bytes are a prefix
 * holding the options and the height, then each block from height 1 upward behind its length, then
 * a SHA-256 digest of everything before it. Reading makes the same prefix from the caller's own
 * options and compares it byte for byte, then checks the digest, and only then replays the blocks
 * into a fresh chain.
 */
#include "bridge/chain_file.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bitcoin/hash.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::bridge {

namespace {

constexpr std::uint8_t kMagic[8] = {'t', 'v', 'x', 'c', 'h', 'a', 'i', 'n'};
constexpr std::uint32_t kVersion = 1;

// Shared by the writer and the reader, which compares its result with the start of the file. A
// field added or moved here therefore makes existing files fail the match.
void write_options(bitcoin::ByteWriter& w, const ChainOptions& options, std::uint32_t height) {
    w.bytes(ByteSpan(kMagic, sizeof kMagic));
    w.u32(kVersion);
    w.u64(options.seed);
    w.u32(options.max_spends);
    w.u32(options.inputs_per_block);
    w.u32(height);
}

}  // namespace

bool write_chain_file(const Chain& chain, const std::filesystem::path& path) {
    bitcoin::ByteWriter w;
    write_options(w, chain.options(), chain.height());
    // Block 0 is not stored: the reader's chain is constructed from the options and replay starts
    // at height 1.
    for (std::uint32_t h = 1; h <= chain.height(); ++h) w.var_bytes(chain.at(h).block.serialize());
    const auto digest = bitcoin::sha256(w.data());
    w.bytes(ByteSpan(digest.data(), digest.size()));

    // The process id keeps two processes that write the same path from sharing a temporary file.
    auto temporary = path;
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(w.data().data()), static_cast<std::streamsize>(w.size()));
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) std::filesystem::remove(temporary, ec);
    return !ec;
}

std::optional<Chain> read_chain_file(const std::filesystem::path& path, const ChainOptions& options,
                                     std::uint32_t height) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bitcoin::ByteWriter expected;
    write_options(expected, options, height);
    constexpr std::size_t kDigest = 32;
    // The size test must come first: it keeps the comparison within the bytes read and the
    // subtraction of the digest length below from wrapping round.
    if (bytes.size() < expected.size() + kDigest ||
        !std::equal(expected.data().begin(), expected.data().end(), bytes.begin()))
        return std::nullopt;
    const ByteSpan body = ByteSpan(bytes).first(bytes.size() - kDigest);
    const auto digest = bitcoin::sha256(body);
    if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigest)) return std::nullopt;

    Chain chain(options);
    bitcoin::ByteReader r(body.subspan(expected.size()));
    for (std::uint32_t h = 1; h <= height; ++h) {
        const Bytes raw = r.var_bytes();
        if (!r.ok()) return std::nullopt;
        auto block = bitcoin::decode_block(raw);
        if (!block || block->txdata.empty() || block->header.prev_blockhash != chain.tip().hash) return std::nullopt;
        try {
            chain.replay(*block);
        } catch (const std::invalid_argument&) {
            return std::nullopt;  // made otherwise than these options make it
        }
    }
    // Bytes left over after the last expected block reject the file, even under a matching digest.
    if (!r.at_end()) return std::nullopt;
    return chain;
}

}  // namespace tarvenix::bridge
