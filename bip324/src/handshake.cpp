/*
 * Runs one side of a BIP324 handshake as a state machine that does no I/O of its own: received
 * bytes go in through receive(), and bytes to send collect in output_. The states run from the
 * peer's key through its garbage and terminator to its version packet. Completing the key queues
 * everything this side still has to send, so the later states just read. The first error is kept
 * in failed_ and ends the handshake. Once the state is Complete, into_session() moves the send
 * cipher and the packet reader out.
 */
#include "bip324/handshake.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarvenix::bip324 {

namespace {

void append(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Handshake::Handshake(Role role, const MessageStart& message_start, EllSwiftKey key, Bytes garbage,
                     std::vector<Bytes> decoys, Bytes version_contents)
    : role_(role),
      message_start_(message_start),
      key_(std::move(key)),
      own_garbage_(std::move(garbage)),
      decoys_(std::move(decoys)),
      version_contents_(std::move(version_contents)) {
    // The initiator speaks first; the responder waits for the initiator's key.
    if (role_ == Role::Initiator) {
        append(output_, key_->public_key());
        append(output_, own_garbage_);
    }
}

Initiator::Initiator(const MessageStart& message_start, EllSwiftKey key)
    : Handshake(Role::Initiator, message_start, std::move(key), {}, {}, {}) {}

Responder::Responder(const MessageStart& message_start, EllSwiftKey key, ResponderOptions options)
    : Handshake(Role::Responder, message_start, std::move(key), std::move(options.garbage), std::move(options.decoys),
                std::move(options.version_contents)) {}

// Returns how many bytes were used, which is less than offered when the handshake completes inside
// `data`. The caller keeps the rest, since it belongs to the session. After completion a call uses
// 0 bytes.
Result<std::size_t, Error> Handshake::receive(ByteSpan data) {
    if (failed_) return fail(*failed_);
    const std::size_t offered = data.size();
    // An empty read does not count as an answer, so peer_closed() can still report the fallback.
    if (!data.empty()) received_any_ = true;
    // The loop ends because each step uses at least one byte: neither the key buffer nor the
    // garbage window is full while its state lasts.
    while (!data.empty() && state_ != State::Complete) {
        Result<void, Error> step;
        switch (state_) {
            case State::AwaitKey: step = receive_key(data); break;
            case State::AwaitTerminator: step = receive_garbage(data); break;
            case State::AwaitVersion: step = receive_version(data); break;
            case State::Complete: break;
        }
        if (!step) {
            failed_ = step.error();
            return fail(*failed_);
        }
    }
    return offered - data.size();
}

Result<void, Error> Handshake::receive_key(ByteSpan& data) {
    const std::size_t take = std::min(peer_key_.size() - peer_key_have_, data.size());
    std::copy_n(data.begin(), take, peer_key_.begin() + static_cast<std::ptrdiff_t>(peer_key_have_));
    peer_key_have_ += take;
    data = data.subspan(take);
    // A partial key is no error; peer_key_have_ remembers where the next call continues.
    if (peer_key_have_ < peer_key_.size()) return {};

    auto cipher = Cipher::create(*key_, peer_key_, role_, message_start_);
    if (!cipher) return fail(cipher.error());
    // The initiator queued its key and garbage in the constructor. The responder does it here,
    // ahead of the terminator, because the peer looks for the terminator after them.
    if (role_ == Role::Responder) {
        append(output_, key_->public_key());
        append(output_, own_garbage_);
    }
    // Forward secrecy: the ephemeral secret key is not needed any more.
    key_.reset();

    append(output_, cipher->send_terminator);
    // Only the first packet after the terminator carries our garbage as associated data.
    Bytes aad = std::move(own_garbage_);
    // With two decoys, the first carries the garbage and the second and the version packet carry
    // none. Without decoys the loop is skipped and the version packet carries it.
    for (const Bytes& decoy : decoys_) {
        auto packet = cipher->send.encrypt(decoy, aad, true);
        if (!packet) return fail(packet.error());
        append(output_, *packet);
        aad.clear();
    }
    decoys_.clear();
    auto version = cipher->send.encrypt(version_contents_, aad, false);
    if (!version) return fail(version.error());
    append(output_, *version);

    send_.emplace(std::move(cipher->send));
    recv_.emplace(std::move(cipher->recv));
    recv_terminator_ = cipher->recv_terminator;
    session_id_ = cipher->session_id;
    state_ = State::AwaitTerminator;
    return {};
}

Result<void, Error> Handshake::receive_garbage(ByteSpan& data) {
    constexpr std::size_t kWindow = kMaxGarbageLength + sizeof(GarbageTerminator);
    const std::size_t old_size = garbage_.size();
    // Buffering stops at the longest garbage plus one terminator, so a peer cannot make this
    // buffer grow further.
    const std::size_t take = std::min(data.size(), kWindow - old_size);
    garbage_.insert(garbage_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    // A terminator may straddle the old and the new bytes.
    const std::size_t from = old_size >= recv_terminator_.size() ? old_size - (recv_terminator_.size() - 1) : 0;
    // With a 16-byte terminator and 20 old bytes the search starts at 5: the candidate there ends
    // at byte 20, the first new one. Earlier positions were searched by the previous call.
    const auto found = std::search(garbage_.begin() + static_cast<std::ptrdiff_t>(from), garbage_.end(),
                                   recv_terminator_.begin(), recv_terminator_.end());
    if (found == garbage_.end()) {
        data = data.subspan(take);
        if (garbage_.size() == kWindow) return fail(Error::NoGarbageTerminator);
        return {};
    }
    // Only part of the match may lie in `data`. If it is found at 10 with 20 old bytes, 10 + 16 -
    // 20 = 6 new bytes are used.
    const auto garbage_length = static_cast<std::size_t>(found - garbage_.begin());
    // Bytes after the terminator are not garbage: leave them in `data` for the packet reader.
    data = data.subspan(garbage_length + recv_terminator_.size() - old_size);
    garbage_.resize(garbage_length);
    // The garbage, cut to exclude the terminator, becomes the associated data of the first packet,
    // which is how tampering with it is noticed.
    reader_.emplace(std::move(*recv_), std::move(garbage_));
    recv_.reset();
    state_ = State::AwaitVersion;
    return {};
}

Result<void, Error> Handshake::receive_version(ByteSpan& data) {
    auto packet = reader_->read(data);
    if (!packet) return fail(packet.error());
    // The reader drops decoys itself, so the first packet it returns is the version packet. Its
    // contents are not looked at.
    if (*packet) state_ = State::Complete;
    return {};
}

// An earlier failure takes precedence. V1Fallback needs an initiator that has not received a
// single byte; one byte is enough to make it ConnectionClosed.
Error Handshake::peer_closed() const {
    if (failed_) return *failed_;
    if (role_ == Role::Initiator && !received_any_) return Error::V1Fallback;
    return Error::ConnectionClosed;
}

Session Handshake::into_session() && {
    // Before completion send_ and reader_ may be empty, so calling this early is a programming
    // error and ends the process.
    if (state_ != State::Complete) std::abort();
    return Session{std::move(*send_), std::move(*reader_), session_id_};
}

}  // namespace tarvenix::bip324
