/*
 * Tests the TOML config file from its text to the values the daemon uses: parsing, locating and
 * reading the file, reading it once through ConfigFileCell, and merging it with the Config. Bad
 * input shows in two ways: parse_config_file reports a failure, while read_config_file gives an
 * empty ConfigFile, just as for a missing file. Tests that need real files create them in a
 * TempDir of their own.
 */
#include "daemon/config_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"

namespace tarvenix::daemon {
namespace {

using Strings = std::vector<std::string>;

// On a parse failure the test is marked failed with the text in question, and an empty ConfigFile
// lets the caller's remaining checks run without touching a missing value.
ConfigFile parsed(std::string_view text) {
    auto file = parse_config_file(text);
    EXPECT_TRUE(file) << text;
    return file.value_or(ConfigFile{});
}

// An unknown key in a known table, here unknown, and an unknown table, here [other], must not make
// the parse fail.
TEST(ConfigFile, TablesWithEveryKey) {
    const ConfigFile file = parsed(R"toml(
[wallet]
xpubs = ["xpub1", "xpub2"]
descriptors = ["wpkh(a)"]
addresses = []
unknown = 5

[rpc]
user = "alice"
password = "secret"
auth = ["bob:salt$hash"]
cookie_file = "c/cookie"

[other]
anything = true
)toml");
    EXPECT_EQ(file.wallet.xpubs, (Strings{"xpub1", "xpub2"}));
    EXPECT_EQ(file.wallet.descriptors, (Strings{"wpkh(a)"}));
    // A list written as [] counts as given but empty, which differs from a key that was left out.
    EXPECT_EQ(file.wallet.addresses, Strings{});
    EXPECT_EQ(file.rpc.user, "alice");
    EXPECT_EQ(file.rpc.password, "secret");
    EXPECT_EQ(file.rpc.auth, (Strings{"bob:salt$hash"}));
    EXPECT_EQ(file.rpc.cookie_file, "c/cookie");
}

// The two kinds of list differ when missing: wallet.xpubs is absent, while rpc.auth is simply an
// empty list.
TEST(ConfigFile, MissingTablesAndKeysAreAbsent) {
    EXPECT_EQ(parsed(""), ConfigFile{});
    const ConfigFile password_only = parsed("[rpc]\npassword = \"p\"\n");
    EXPECT_FALSE(password_only.rpc.user);
    EXPECT_EQ(password_only.rpc.password, "p");
    EXPECT_TRUE(password_only.rpc.auth.empty());
    EXPECT_FALSE(password_only.wallet.xpubs);
}

// A table may also be written as an array whose positions stand for the keys: xpubs, descriptors,
// addresses for wallet, and user, password, auth, cookie_file for rpc.
TEST(ConfigFile, TablesAsArraysInKeyOrder) {
    const ConfigFile file = parsed(R"toml(
wallet = [["xpub1"], ["wpkh(a)", "wpkh(b)"], ["bc1qaddr"]]
rpc = ["alice", "secret", ["bob:s$h"], "cookie"]
)toml");
    EXPECT_EQ(file.wallet.xpubs, (Strings{"xpub1"}));
    EXPECT_EQ(file.wallet.descriptors, (Strings{"wpkh(a)", "wpkh(b)"}));
    EXPECT_EQ(file.wallet.addresses, (Strings{"bc1qaddr"}));
    EXPECT_EQ(file.rpc.user, "alice");
    EXPECT_EQ(file.rpc.password, "secret");
    EXPECT_EQ(file.rpc.auth, (Strings{"bob:s$h"}));
    EXPECT_EQ(file.rpc.cookie_file, "cookie");
}

// The positional form needs its exact length: three values for wallet, so two fail, and four for
// rpc, so five fail. The text is printed on a failure to tell the cases apart.
TEST(ConfigFile, InvalidFiles) {
    for (const char* text : {
             "[wallet",                                   // syntax
             "[rpc]\nuser = \"a\"\nuser = \"b\"\n",       // a key given twice
             "[rpc]\nuser = 5\n",                         // wrong type
             "[wallet]\nxpubs = \"xpub\"\n",              // a string for a list
             "[wallet]\nxpubs = [\"a\", 1]\n",            // a list item of the wrong type
             "wallet = 3\n",                              // neither table nor array
             "wallet = [[\"a\"], [\"b\"]]\n",             // too few positional values
             "rpc = [\"u\", \"p\", [], \"c\", \"x\"]\n",  // too many
         })
        EXPECT_FALSE(parse_config_file(text)) << text;
}

// The stream is a temporary, closed at the end of the statement, so the content is in the file
// before the next read. Binary mode keeps the bytes as given, including the invalid ones used
// below.
void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The steps build on each other: config.toml stays in the data directory while config_file is
// pointed elsewhere, so an empty result further down also shows that there is no fallback to it.
TEST(ConfigFile, ReadFromTheDataDirectoryOrTheGivenPath) {
    const testing::TempDir dir;
    Config config(bitcoin::Network::Regtest, dir.path());
    EXPECT_EQ(read_config_file(config), ConfigFile{});  // no file

    write(dir.path() / "config.toml", "[rpc]\nuser = \"in-datadir\"\n");
    EXPECT_EQ(read_config_file(config).rpc.user, "in-datadir");

    // A relative path is taken from the working directory, not the data directory.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directory(dir.path() / "sub");
    write(dir.path() / "sub" / "other.toml", "[rpc]\nuser = \"given\"\n");
    std::filesystem::current_path(dir.path() / "sub");
    config.config_file = "other.toml";
    const ConfigFile given = read_config_file(config);
    // The working directory belongs to the whole process, so it is put back right after the read,
    // before the checks and before the TempDir is cleaned up.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(given.rpc.user, "given");

    // Not UTF-8, or not TOML: nothing, silently.
    write(dir.path() / "sub" / "other.toml", "[rpc]\nuser = \"\xff\"\n");
    // Absolute this time, because the working directory has been restored. The byte 0xff cannot
    // occur in UTF-8, so the file just written is not valid text.
    config.config_file = dir.path() / "sub" / "other.toml";
    EXPECT_EQ(read_config_file(config), ConfigFile{});
    write(dir.path() / "sub" / "other.toml", "[rpc\n");
    EXPECT_EQ(read_config_file(config), ConfigFile{});
    // A directory cannot be read.
    config.config_file = dir.path();
    EXPECT_EQ(read_config_file(config), ConfigFile{});
}

// Comparing addresses shows that the callers share one stored object, not equal copies. The later
// edit of the file must go unnoticed, as the cell has already been filled.
TEST(ConfigFile, CellReadsOnceForEveryCaller) {
    const testing::TempDir dir;
    const Config config(bitcoin::Network::Regtest, dir.path());
    write(dir.path() / "config.toml", "[rpc]\nuser = \"first\"\n");
    ConfigFileCell cell;
    std::vector<const ConfigFile*> seen(4);
    std::vector<std::thread> readers;
    // The vector has its full size before the threads start, so each one writes to its own element
    // without a lock. The joins come before the elements are read.
    for (auto& slot : seen) readers.emplace_back([&] { slot = &cell.get(config); });
    for (auto& t : readers) t.join();
    for (const ConfigFile* f : seen) EXPECT_EQ(f, seen[0]);
    write(dir.path() / "config.toml", "[rpc]\nuser = \"edited\"\n");
    EXPECT_EQ(cell.get(config).rpc.user, "first");
}

// Two merge rules are checked. Lists are joined, Config entries first and file entries after them;
// for single values the Config wins and the file fills the gaps.
TEST(ConfigFile, MergeOrders) {
    Config config(bitcoin::Network::Bitcoin, "/d");
    config.wallet_descriptor = Strings{"d-config"};
    config.wallet_xpub = Strings{"x-config"};
    config.rpcauth = {"a-config"};
    ConfigFile file;
    file.wallet.descriptors = Strings{"d-file1", "d-file2"};
    file.wallet.xpubs = Strings{"x-file"};
    file.rpc.auth = {"a-file"};
    file.rpc.user = "file-user";
    file.rpc.password = "file-password";
    file.rpc.cookie_file = "file-cookie";

    EXPECT_EQ(descriptors_to_watch(config, file), (Strings{"d-config", "d-file1", "d-file2"}));
    EXPECT_EQ(xpubs_to_watch(config, file, "x-env"), (Strings{"x-config", "x-file", "x-env"}));
    // An environment value that is set but empty is still appended, whereas nullopt adds nothing.
    // For the RPC user below, in contrast, an empty text counts as absent.
    EXPECT_EQ(xpubs_to_watch(config, file, ""), (Strings{"x-config", "x-file", ""}));
    EXPECT_EQ(xpubs_to_watch(config, file, std::nullopt), (Strings{"x-config", "x-file"}));
    EXPECT_EQ(rpc_credential_entries(config, file), (Strings{"a-config", "a-file"}));

    // The Config has none of these three yet, so the file's values come through.
    EXPECT_EQ(rpc_user(config, file), "file-user");
    EXPECT_EQ(rpc_password(config, file), "file-password");
    EXPECT_EQ(rpc_cookie_file(config, file), "file-cookie");
    config.rpc_user = "";  // empty counts as none
    EXPECT_EQ(rpc_user(config, file), "file-user");
    config.rpc_user = "config-user";
    config.rpc_password = "config-password";
    config.rpc_cookie_file = "config-cookie";
    EXPECT_EQ(rpc_user(config, file), "config-user");
    EXPECT_EQ(rpc_password(config, file), "config-password");
    EXPECT_EQ(rpc_cookie_file(config, file), "config-cookie");
    // Empty counts as none in the file as well: with the Config's password removed, no source is
    // left.
    file.rpc.password = "";
    config.rpc_password.reset();
    EXPECT_FALSE(rpc_password(config, file));
}

}  // namespace
}  // namespace tarvenix::daemon
