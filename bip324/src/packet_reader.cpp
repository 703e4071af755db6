/*
 * Cuts a byte stream into packets and decrypts them, whatever the chunk sizes. Each packet passes
 * through two phases, first its encrypted length and then header, contents and tag, and the
 * members hold the progress between calls. The first error sticks.
 */
#include "bip324/packet_reader.hpp"

#include <algorithm>
#include <utility>

namespace tarvenix::bip324 {

namespace {

// Smallest step by which a packet buffer grows.
constexpr std::size_t kMinGrowth = 4096;

}  // namespace

// An empty optional means the input is used up without a full packet. When a packet is returned,
// `input` may still hold bytes, so callers loop until it is empty.
Result<std::optional<Packet>, Error> PacketReader::read(ByteSpan& input) {
    if (failed_) return fail(*failed_);
    while (!input.empty()) {
        if (!contents_size_) {
            const std::size_t take = std::min(kLengthSize - length_have_, input.size());
            std::copy_n(input.begin(), take, length_bytes_.begin() + length_have_);
            length_have_ += take;
            input = input.subspan(take);
            if (length_have_ < kLengthSize) break;
            // Reset now, so that the next packet's length starts at byte 0.
            length_have_ = 0;
            const std::uint32_t length = decryptor_.decrypt_length(length_bytes_);
            // Checked before any buffer is sized from the length.
            if (length > kMaxPacketContents) {
                failed_ = Error::OversizedPacket;
                return fail(*failed_);
            }
            contents_size_ = length;
            continue;
        }

        const std::size_t total = kHeaderSize + *contents_size_ + FSChaCha20Poly1305::kTagSize;
        const std::size_t take = std::min(total - buffer_.size(), input.size());
        // Grow geometrically with what has arrived, never to more than the packet needs: a
        // peer that announces a large packet gets memory only as it sends the bytes.
        if (buffer_.capacity() < buffer_.size() + take)
            buffer_.reserve(std::min(total, std::max({buffer_.size() + take, 2 * buffer_.capacity(), kMinGrowth})));
        buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
        input = input.subspan(take);
        if (buffer_.size() < total) break;

        const std::size_t size = *contents_size_;
        contents_size_.reset();
        Bytes data = std::exchange(buffer_, Bytes());
        // Decrypts in place: the contents overwrite their own ciphertext behind the header, and
        // Packet takes over the same buffer.
        const auto ignore = decryptor_.decrypt(data, aad_, std::span<std::uint8_t>(data).subspan(kHeaderSize, size));
        // The associated data belongs to the first packet alone, even if that is a decoy.
        aad_ = Bytes();
        if (!ignore) {
            failed_ = ignore.error();
            return fail(*failed_);
        }
        // An ignored packet is dropped and the loop goes on with the next one.
        if (!*ignore) return std::optional<Packet>(Packet(std::move(data), size));
    }
    return std::optional<Packet>();
}

}  // namespace tarvenix::bip324
