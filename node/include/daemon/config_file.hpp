// The optional configuration file "config.toml" and the rules that merge it with the
// configuration and the environment.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"

namespace tarvenix::daemon {

struct ConfigFile {
    struct Wallet {
        std::optional<std::vector<std::string>> xpubs;
        std::optional<std::vector<std::string>> descriptors;
        std::optional<std::vector<std::string>> addresses;
        friend bool operator==(const Wallet&, const Wallet&) = default;
    };
    struct Rpc {
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::vector<std::string> auth;
        std::optional<std::string> cookie_file;
        friend bool operator==(const Rpc&, const Rpc&) = default;
    };
    Wallet wallet;
    Rpc rpc;

    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// The tables "wallet" and "rpc", each written as a table or as an array of its values in key
// order (xpubs, descriptors, addresses; user, password, auth, cookie_file). Unknown tables and
// keys are ignored. nullopt when the text is not TOML or a known key has the wrong type.
std::optional<ConfigFile> parse_config_file(std::string_view text);

// `config_file` as given (relative to the working directory), else "config.toml" in the data
// directory. A file that is missing, unreadable, larger than any configuration, not UTF-8 or
// not valid gives the empty file: it only adds to the configuration.
ConfigFile read_config_file(const Config& config);

// The file as a daemon reads it once and keeps it: concurrent first callers wait for the one
// that reads.
class ConfigFileCell {
public:
    const ConfigFile& get(const Config& config);

private:
    std::once_flag once_;
    ConfigFile value_;
};

// Descriptors to watch: the configuration's, then the file's.
std::vector<std::string> descriptors_to_watch(const Config& config, const ConfigFile& file);
// Extended public keys to watch: the configuration's, the file's, then `environment_xpub`
// (WALLET_XPUB).
std::vector<std::string> xpubs_to_watch(const Config& config, const ConfigFile& file,
                                        const std::optional<std::string>& environment_xpub);
// The JSON-RPC user and password: the configuration's, else the file's; empty counts as none.
std::optional<std::string> rpc_user(const Config& config, const ConfigFile& file);
std::optional<std::string> rpc_password(const Config& config, const ConfigFile& file);
// Credential entries: the configuration's, then the file's.
std::vector<std::string> rpc_credential_entries(const Config& config, const ConfigFile& file);
// The configured cookie path text: the configuration's, else the file's.
std::optional<std::string> rpc_cookie_file(const Config& config, const ConfigFile& file);

}  // namespace tarvenix::daemon
