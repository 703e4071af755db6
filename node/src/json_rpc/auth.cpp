/*
 * Checks HTTP Basic credentials against salted HMAC entries and delays the reply to failed
 * attempts. AuthGate::check takes a slot, decodes the header into user and password, and compares
 * them with the configured entries until one matches. On a match the slot is given back as the
 * coroutine ends; on a miss it moves into a detached penalty task that holds it for the whole
 * delay, so failures use up the same slots that good logins need. The free slots and the queue of
 * waiters share one mutex, while the waiting and penalty counts are atomics.
 */
#include "json_rpc/auth.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "bitcoin/hash.hpp"

namespace tarvenix::json_rpc {
namespace {

ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool is_lower_hex(std::string_view s) {
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) > 0x7f) return false;
    return true;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_valid_utf8(ByteSpan s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of
        // the input is refused before its bytes are read.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of continuation bytes. The pair c0 af decodes to 0x2f,
        // which is below kMin[1] = 0x80, so it is refused as overlong.
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<RpcAuth> RpcAuth::parse(std::string_view text) {
    const auto colon = text.find(':');
    // The form is user:salt$hash. A second colon anywhere, or a second dollar sign after the
    // colon, is refused, so the split has one reading.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view user = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    const auto dollar = rest.find('$');
    if (dollar == std::string_view::npos || rest.find('$', dollar + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view salt = rest.substr(0, dollar);
    const std::string_view hash = rest.substr(dollar + 1);
    // The salt may be any non-empty text because its characters go into the HMAC as they stand.
    // The hash is later compared as text, so letter case matters.
    if (user.empty() || salt.empty() || hash.empty() || !is_ascii(user) || !is_lower_hex(hash)) return std::nullopt;
    return RpcAuth(std::string(user), std::string(salt), std::string(hash));
}

RpcAuth RpcAuth::from_password(std::string user, std::string_view password) {
    std::array<std::uint8_t, 16> salt_bytes{};
    // Without a working random source no credential can be made safely.
    if (RAND_bytes(salt_bytes.data(), static_cast<int>(salt_bytes.size())) != 1) std::abort();
    std::string salt = to_hex(salt_bytes);
    // The hex text of the salt, not its 16 raw bytes, goes into the HMAC. The same text is stored,
    // so matches repeats the computation exactly.
    std::string hash = hmac_password(salt, password);
    return RpcAuth(std::move(user), std::move(salt), std::move(hash));
}

bool RpcAuth::matches(std::string_view user, std::string_view password) const {
    return constant_time_eq(user, user_) && constant_time_eq(hmac_password(salt_, password), hash_);
}

std::string hmac_password(std::string_view salt, std::string_view password) {
    return to_hex(bitcoin::hmac_sha256(bytes_of(salt), bytes_of(password)));
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    // Differences are collected without an early exit, so for equal lengths the number of steps
    // does not depend on where the first mismatch lies.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(a[i]) ^ static_cast<std::uint8_t>(b[i]));
    return diff == 0;
}

std::optional<Bytes> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t pad = last ? padding : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            // Only the padded places of the last group may hold '='. Anywhere else base64_value
            // gives -1 for it and the input is refused. Padding adds six zero bits, so the group
            // still has 24.
            if (k >= 4 - pad) {
                if (text[i + k] != '=') return std::nullopt;
            } else if ((v = base64_value(text[i + k])) < 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // Canonical form: the bits that the padding leaves over are zero.
        if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::nullopt;
        // Bytes come from the top down. "QUI=" has the values 16, 20, 8 and padding, which make
        // 0x414200; 0x41 and 0x42 are kept and the low byte is dropped.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::optional<Credentials> Credentials::decode(std::string_view authorization) {
    if (authorization.size() > kMaxAuthorizationSize) return std::nullopt;
    for (const char c : authorization) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u >= 0x7f) return std::nullopt;
    }
    constexpr std::string_view kScheme = "Basic ";
    if (!authorization.starts_with(kScheme)) return std::nullopt;
    // Blanks around the payload must go first, since decode_base64_strict refuses them.
    auto decoded = decode_base64_strict(trim(authorization.substr(kScheme.size())));
    if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
    const std::string text(decoded->begin(), decoded->end());
    // The first colon ends the user name, so a password may contain colons: "a:b:c" gives user "a"
    // and password "b:c".
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return Credentials{text.substr(0, colon), text.substr(colon + 1)};
}

// A taken slot, given back when the holder is done with it.
class AuthGate::Permit {
public:
    explicit Permit(std::shared_ptr<AuthGate> gate) : gate_(std::move(gate)) {}
    // The move leaves the source with a null gate_, so its destructor does nothing and the slot is
    // given back once.
    Permit(Permit&& o) noexcept : gate_(std::move(o.gate_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (gate_) gate_->release();
    }

private:
    std::shared_ptr<AuthGate> gate_;
};

// acquire and check call shared_from_this, which needs the gate to be owned by a shared_ptr.
std::shared_ptr<AuthGate> AuthGate::create(AuthLimits limits) { return std::make_shared<AuthGate>(limits); }

std::size_t AuthGate::free_slots() const {
    std::lock_guard lock(mutex_);
    return free_;
}

rt::Task<std::optional<AuthGate::Permit>> AuthGate::acquire() {
    // The test and the increment are one step, so the limit holds under contention.
    if (waiting_.fetch_add(1) >= limits_.max_waiting) {
        waiting_.fetch_sub(1);
        co_return std::nullopt;
    }
    // Lowers the count on every way out, including when the coroutine is destroyed while it still
    // waits for its turn.
    struct Leave {
        std::atomic<std::size_t>& count;
        ~Leave() { count.fetch_sub(1); }
    } leave{waiting_};
    std::optional<rt::OneshotReceiver<bool>> turn;
    {
        std::lock_guard lock(mutex_);
        // A newcomer queues behind existing waiters even if a slot is free, which keeps the order
        // first come, first served.
        if (free_ > 0 && queue_.empty()) {
            --free_;
        } else {
            auto [tx, rx] = rt::oneshot<bool>();
            queue_.push_back(std::move(tx));
            turn.emplace(std::move(rx));
        }
    }
    // The wait happens outside the lock, because release needs the mutex to send the turn. free_
    // is not lowered here: the slot is handed over directly.
    if (turn) co_await turn->receive();
    co_return Permit(shared_from_this());
}

void AuthGate::release() {
    std::lock_guard lock(mutex_);
    // A waiter that went away refuses the slot; it passes to the next one.
    while (!queue_.empty()) {
        auto next = std::move(queue_.front());
        queue_.pop_front();
        if (next.send(true)) return;
    }
    ++free_;
}

rt::Task<AuthGate::Outcome> AuthGate::check(std::optional<std::string> authorization,
                                            std::shared_ptr<const Auth> auth) {
    if (!authorization) co_return Outcome::Unauthorized;
    auto permit = co_await acquire();
    if (!permit) co_return Outcome::Busy;
    // A header that cannot be decoded falls through to the same penalty as a wrong password.
    if (const auto credentials = Credentials::decode(*authorization)) {
        for (const RpcAuth& entry : *auth) {
            if (entry.matches(credentials->user, credentials->password)) co_return Outcome::Accepted;
        }
    }
    // The penalty runs as its own task that owns the slot, so a client that hangs up does
    // not shorten it.
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    penalties_.fetch_add(1);
    rt::asio::co_spawn(
        co_await rt::asio::this_coro::executor,
        [](std::shared_ptr<AuthGate> gate, Permit held, rt::OneshotSender<bool> done) -> rt::Task<void> {
            co_await rt::sleep_for(*gate->limits_.clock, gate->limits_.penalty);
            gate->penalties_.fetch_sub(1);
            { Permit released = std::move(held); }
            // Sent after the inner block has destroyed the permit, so the slot is already given
            // back when the caller gets its answer.
            done.send(true);
        }(shared_from_this(), std::move(*permit), std::move(done_tx)),
        rt::asio::detached);
    co_await done_rx.receive();
    co_return Outcome::Unauthorized;
}

}  // namespace tarvenix::json_rpc
