// The JSON-RPC credential list: a configured password, else the cookie unless it is turned
// off, followed by the configured credential entries.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "daemon/config.hpp"
#include "daemon/config_file.hpp"
#include "daemon/cookie.hpp"
#include "daemon/error.hpp"
#include "json_rpc/auth.hpp"

namespace tarvenix::daemon {

// Every check of the credential options, done before anything is written: the cookie is
// drawn and written only by `issue`, once nothing else of start-up can fail.
class CredentialPlan {
public:
    static Result<CredentialPlan, DaemonError> make(const Config& config, const ConfigFile& file);

    // Where the cookie goes; none when a password is configured or the cookie is turned off.
    const std::optional<std::filesystem::path>& cookie_path() const { return cookie_path_; }

    // Writes the cookie (when there is one) and gives the list in order with the cookie written.
    Result<std::pair<json_rpc::Auth, std::optional<Cookie>>, DaemonError> issue() const;

private:
    std::optional<json_rpc::RpcAuth> password_;
    std::optional<std::filesystem::path> cookie_path_;
    std::vector<json_rpc::RpcAuth> entries_;
};

}  // namespace tarvenix::daemon
