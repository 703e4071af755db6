/*
 * Reads the TOML configuration file and merges its values with those already in Config. Parsing is
 * all or nothing: a syntax error or one known key of the wrong type rejects the whole file, and
 * read_config_file then answers with an empty ConfigFile. ConfigFileCell keeps the first result
 * for later callers. The functions at the end combine both sources, either joining their lists or
 * letting Config win over the file.
 */
#include "daemon/config_file.hpp"

#include <toml++/toml.h>

#include "base/utf8.hpp"
#include "daemon/files.hpp"

namespace tarvenix::daemon {
namespace {

// Far above any real configuration; keeps a path to a device or a huge file from being read
// into memory.
constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// A value of a known key: absent, of the expected type, or of another type (the whole file
// is then invalid).
template <class T>
struct Value {
    // The defaults describe an absent key, so returning {} means valid with no value; only a wrong
    // type sets this to false.
    bool valid = true;
    std::optional<T> value;
};

Value<std::string> string_of(const toml::node* node) {
    if (node == nullptr) return {};
    if (const auto* s = node->as_string()) return {true, s->get()};
    return {false, {}};
}

Value<std::vector<std::string>> strings_of(const toml::node* node) {
    if (node == nullptr) return {};
    const auto* array = node->as_array();
    if (array == nullptr) return {false, {}};
    std::vector<std::string> out;
    for (const toml::node& item : *array) {
        const auto* s = item.as_string();
        // A single item that is not a string invalidates the whole list. An empty array is valid
        // and counts as present.
        if (s == nullptr) return {false, {}};
        out.push_back(s->get());
    }
    return {true, std::move(out)};
}

// The values of a section's keys in key order, from either form of the section; nullopt
// when the section is neither a table nor an array of exactly that many values.
std::optional<std::vector<const toml::node*>> section_values(const toml::node& section,
                                                             std::initializer_list<std::string_view> keys) {
    // The pointers refer into the parsed document and must not outlive it. In a table a missing
    // key gives nullptr and unknown keys are ignored; in an array the position decides, so rpc =
    // ["u", "p", [], "c"] sets user, password, auth and cookie_file.
    std::vector<const toml::node*> out;
    if (const auto* table = section.as_table()) {
        for (std::string_view key : keys) out.push_back(table->get(key));
        return out;
    }
    const auto* array = section.as_array();
    if (array == nullptr || array->size() != keys.size()) return std::nullopt;
    for (const toml::node& value : *array) out.push_back(&value);
    return out;
}

template <class T>
bool take(Value<T> v, std::optional<T>& out) {
    // Moves only the optional out, so the flag is still good to read on the next line.
    out = std::move(v.value);
    return v.valid;
}

bool read_wallet(const toml::node& section, ConfigFile::Wallet& wallet) {
    const auto values = section_values(section, {"xpubs", "descriptors", "addresses"});
    if (!values) return false;
    // The chain stops at the first wrong type and leaves later fields unset; parse_config_file
    // then drops the partly filled result.
    return take(strings_of((*values)[0]), wallet.xpubs) && take(strings_of((*values)[1]), wallet.descriptors) &&
           take(strings_of((*values)[2]), wallet.addresses);
}

bool read_rpc(const toml::node& section, ConfigFile::Rpc& rpc) {
    const auto values = section_values(section, {"user", "password", "auth", "cookie_file"});
    if (!values) return false;
    std::optional<std::vector<std::string>> auth;
    const bool ok = take(string_of((*values)[0]), rpc.user) && take(string_of((*values)[1]), rpc.password) &&
                    take(strings_of((*values)[2]), auth) && take(string_of((*values)[3]), rpc.cookie_file);
    // ConfigFile keeps auth as a plain list, so an absent key and an empty array look the same
    // from here on.
    rpc.auth = auth.value_or(std::vector<std::string>{});
    return ok;
}

// The first of two sources that holds a non-empty text.
std::optional<std::string> first_non_empty(const std::optional<std::string>& first,
                                           const std::optional<std::string>& second) {
    if (first && !first->empty()) return first;
    if (second && !second->empty()) return second;
    return std::nullopt;
}

void append(std::vector<std::string>& out, const std::optional<std::vector<std::string>>& items) {
    if (items) out.insert(out.end(), items->begin(), items->end());
}

}  // namespace

std::optional<ConfigFile> parse_config_file(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    ConfigFile file;
    // A missing section is fine and leaves its defaults, so an empty text gives an empty
    // ConfigFile rather than nullopt.
    if (const toml::node* wallet = root.get("wallet"); wallet != nullptr && !read_wallet(*wallet, file.wallet))
        return std::nullopt;
    if (const toml::node* rpc = root.get("rpc"); rpc != nullptr && !read_rpc(*rpc, file.rpc)) return std::nullopt;
    return file;
}

ConfigFile read_config_file(const Config& config) {
    const std::filesystem::path path = config.config_file.value_or(config.datadir / "config.toml");
    const auto text = read_file(path, kMaxFileSize);
    // A missing or unreadable file, text that is not UTF-8 and invalid TOML all end as an empty
    // ConfigFile, with no error to the caller.
    if (!text || check_utf8(*text)) return {};
    return parse_config_file(*text).value_or(ConfigFile{});
}

const ConfigFile& ConfigFileCell::get(const Config& config) {
    // The config of the first call decides what is read; later calls ignore theirs. Concurrent
    // callers wait for that read, and the returned reference lasts as long as the cell.
    std::call_once(once_, [&] { value_ = read_config_file(config); });
    return value_;
}

std::vector<std::string> descriptors_to_watch(const Config& config, const ConfigFile& file) {
    std::vector<std::string> out;
    append(out, config.wallet_descriptor);
    append(out, file.wallet.descriptors);
    return out;
}

// Joins all three sources in the order Config, file, environment, without removing duplicates: a
// key given in two of them appears twice.
std::vector<std::string> xpubs_to_watch(const Config& config, const ConfigFile& file,
                                        const std::optional<std::string>& environment_xpub) {
    std::vector<std::string> out;
    append(out, config.wallet_xpub);
    append(out, file.wallet.xpubs);
    if (environment_xpub) out.push_back(*environment_xpub);
    return out;
}

// An empty text counts as not given: "" in Config falls through to the file's user.
std::optional<std::string> rpc_user(const Config& config, const ConfigFile& file) {
    return first_non_empty(config.rpc_user, file.rpc.user);
}

std::optional<std::string> rpc_password(const Config& config, const ConfigFile& file) {
    return first_non_empty(config.rpc_password, file.rpc.password);
}

std::vector<std::string> rpc_credential_entries(const Config& config, const ConfigFile& file) {
    std::vector<std::string> out = config.rpcauth;
    out.insert(out.end(), file.rpc.auth.begin(), file.rpc.auth.end());
    return out;
}

// Unlike the user and password, an empty text in Config counts as given and hides the file's
// value.
std::optional<std::string> rpc_cookie_file(const Config& config, const ConfigFile& file) {
    return config.rpc_cookie_file ? config.rpc_cookie_file : file.rpc.cookie_file;
}

}  // namespace tarvenix::daemon
