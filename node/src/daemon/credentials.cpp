/*
 * Turns the RPC authentication settings into a json_rpc::Auth list in two steps. make() checks the
 * settings and records what was chosen in a plan; issue() writes the cookie file and builds the
 * list for the server. A caller can therefore reject bad settings early and delay the disk write
 * until the rest of start-up has succeeded.
 */
#include "daemon/credentials.hpp"

#include <algorithm>

namespace tarvenix::daemon {
namespace {

bool is_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<CredentialPlan, DaemonError> CredentialPlan::make(const Config& config, const ConfigFile& file) {
    using Kind = DaemonError::Kind;
    // Only the option itself conflicts: a cookie path in the file is simply unused.
    if (config.no_rpc_cookie_file && config.rpc_cookie_file)
        return fail(DaemonError(Kind::ConflictingCookieOptions, {*config.rpc_cookie_file}));

    CredentialPlan plan;
    for (const std::string& text : rpc_credential_entries(config, file)) {
        auto entry = json_rpc::RpcAuth::parse(text);
        if (!entry) return fail(DaemonError(Kind::InvalidRpcAuth));
        plan.entries_.push_back(std::move(*entry));
    }

    // A password takes the place of the cookie, while the parsed entries are added to whichever is
    // chosen. A password without a user name is accepted with an empty user.
    if (const auto password = rpc_password(config, file)) {
        const std::string user = rpc_user(config, file).value_or("");
        if (!is_ascii(user)) return fail(DaemonError(Kind::NonAsciiCredential, {"--rpc-user"}));
        if (!is_ascii(*password)) return fail(DaemonError(Kind::NonAsciiCredential, {"--rpc-password"}));
        // With user "a:b" and password "c" the header would carry "a:b:c", which splits at the
        // first colon into user "a".
        if (user.find(':') != std::string::npos) return fail(DaemonError(Kind::InvalidRpcUser, {user}));
        plan.password_ = json_rpc::RpcAuth::from_password(user, *password);
    } else if (!config.no_rpc_cookie_file) {
        plan.cookie_path_ = daemon::cookie_path(config.datadir, daemon::rpc_cookie_file(config, file));
    }

    if (!plan.password_ && !plan.cookie_path_ && plan.entries_.empty())
        return fail(DaemonError(Kind::NoAuthMethod, {"cookie auth disabled, no -rpcuser/-rpcpassword or -rpcauth entries"}));
    return plan;
}

Result<std::pair<json_rpc::Auth, std::optional<Cookie>>, DaemonError> CredentialPlan::issue() const {
    json_rpc::Auth auth;
    std::optional<Cookie> cookie;
    if (password_) auth.push_back(*password_);
    if (cookie_path_) {
        // A failed write ends the call, so no list is returned for a cookie that was not written.
        TVX_TRY(written, write_cookie_file(*cookie_path_));
        auth.push_back(json_rpc::RpcAuth::from_password(std::string(kCookieUser), written.password));
        cookie = std::move(written);
    }
    auth.insert(auth.end(), entries_.begin(), entries_.end());
    return std::pair{std::move(auth), std::move(cookie)};
}

}  // namespace tarvenix::daemon
