// JSON-RPC credentials and the check that stands in front of every request: HTTP Basic
// credentials, salted HMAC-SHA256 password hashes compared in constant time, and a gate that
// lets at most a few checks run at once and makes every failed one cost a fixed delay.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"

namespace tarvenix::json_rpc {

// One accepted credential: the user, the salt (the HMAC key) and the lowercase hex
// HMAC-SHA256 of the password under the salt.
class RpcAuth {
public:
    RpcAuth(std::string user, std::string salt, std::string hash)
        : user_(std::move(user)), salt_(std::move(salt)), hash_(std::move(hash)) {}

    // The text form "user:salt$hash" (one ':', one '$' after it; the user may hold '$'). The
    // user must be ASCII, the hash lowercase hex, and no piece empty.
    static std::optional<RpcAuth> parse(std::string_view text);
    // A fresh random salt (16 bytes as 32 hex digits) and the hash of `password` under it.
    static RpcAuth from_password(std::string user, std::string_view password);

    const std::string& user() const { return user_; }
    const std::string& salt() const { return salt_; }
    const std::string& hash() const { return hash_; }

    // The presented user and password match this entry; the HMAC runs only for a matching user.
    bool matches(std::string_view user, std::string_view password) const;

private:
    std::string user_;
    std::string salt_;
    std::string hash_;
};

// The credential list, in the order the daemon built it.
using Auth = std::vector<RpcAuth>;

// HMAC-SHA256 keyed by the salt's bytes over the password's bytes, as 64 lowercase hex digits.
std::string hmac_password(std::string_view salt, std::string_view password);

// Equal lengths and equal bytes, looking at every byte whatever the first difference.
bool constant_time_eq(std::string_view a, std::string_view b);

// Standard base64 with canonical padding: nullopt on a foreign character, a missing or
// misplaced '=', or set bits in the padding.
std::optional<Bytes> decode_base64_strict(std::string_view text);

// What a request presents.
struct Credentials {
    std::string user;
    std::string password;

    // From an Authorization value "Basic <base64 of user:password>": visible ASCII, at most
    // 16384 bytes, "Basic" and a blank, valid UTF-8 holding a ':' once decoded.
    static std::optional<Credentials> decode(std::string_view authorization);
};

inline constexpr std::size_t kMaxAuthorizationSize = 16384;

struct AuthLimits {
    std::size_t slots = 16;        // credential checks running at once
    std::size_t max_waiting = 64;  // requests waiting for a slot before 503
    rt::Duration penalty = std::chrono::milliseconds(250);  // a failed check keeps its slot this long
    std::shared_ptr<const rt::Clock> clock = std::make_shared<rt::Clock>();  // the penalty's time
};

// The checking slots. One gate serves every JSON-RPC server of the process; the daemon makes
// it and hands it to each. Slots are granted in the order they were asked for.
class AuthGate : public std::enable_shared_from_this<AuthGate> {
public:
    enum class Outcome { Accepted, Unauthorized, Busy };

    static std::shared_ptr<AuthGate> create(AuthLimits limits = {});

    // The check of one request's Authorization value (absent: Unauthorized at once, without
    // a slot). A failed check answers only after the penalty, which keeps the slot taken for
    // its full length even when the request goes away first.
    rt::Task<Outcome> check(std::optional<std::string> authorization, std::shared_ptr<const Auth> auth);

    std::size_t waiting() const { return waiting_.load(); }
    std::size_t free_slots() const;
    std::size_t held_penalties() const { return penalties_.load(); }

    explicit AuthGate(AuthLimits limits) : limits_(limits), free_(limits.slots) {}

private:
    class Permit;
    rt::Task<std::optional<Permit>> acquire();
    void release();

    AuthLimits limits_;
    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<rt::OneshotSender<bool>> queue_;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> penalties_{0};
};

}  // namespace tarvenix::json_rpc
