/*
 * Checks CredentialPlan in its two phases: make() turns a Config and a ConfigFile into a plan or a
 * DaemonError, and issue() then yields the list of entries together with an optional cookie. One
 * table drives both phases, each row holding either the expected users and cookie state or an
 * exact error text. A fresh temporary directory per row lets the presence of .cookie on disk show
 * which phase wrote it. A separate test checks that a configured password really authenticates.
 */
#include "daemon/credentials.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <variant>

#include "base/testing/temp_dir.hpp"

namespace tarvenix::daemon {
namespace {

// "alice" with password "secret" under salt "s".
const std::string kEntry = "alice:s$" + json_rpc::hmac_password("s", "secret");

// What issue() must produce: the user names in list order, and whether a cookie is both returned
// to the caller and present in the data directory.
struct Outcome {
    std::vector<std::string> users;
    bool cookie_written = false;
};

TEST(Credentials, ListByConfiguration) {
    struct Case {
        const char* name;
        std::function<void(Config&, ConfigFile&)> setup;
        std::variant<Outcome, std::string> expected;  // the users in order, or the error text
    };
    const Case cases[] = {
        {"cookie alone", [](Config&, ConfigFile&) {}, Outcome{{"__cookie__"}, true}},
        {"cookie first, entries in order",
         [](Config& c, ConfigFile& f) {
             // The two entries come from different sources, so the expected order also shows that
             // those of Config stand ahead of those of ConfigFile.
             c.rpcauth = {kEntry};
             f.rpc.auth = {"bob:t$" + json_rpc::hmac_password("t", "pw")};
         },
         Outcome{{"__cookie__", "alice", "bob"}, true}},
        {"password replaces the cookie",
         [](Config& c, ConfigFile&) {
             // The configured user takes the cookie's place at the front, and the rpcauth entry
             // still follows it.
             c.rpc_user = "carol";
             c.rpc_password = "pw";
             c.rpcauth = {kEntry};
         },
         Outcome{{"carol", "alice"}, false}},
        {"password without user", [](Config&, ConfigFile& f) { f.rpc.password = "pw"; }, Outcome{{""}, false}},
        {"entries without cookie",
         [](Config& c, ConfigFile&) {
             // With the cookie off, a single rpcauth entry is enough for a plan; the later row
             // without one is refused.
             c.no_rpc_cookie_file = true;
             c.rpcauth = {kEntry};
         },
         Outcome{{"alice"}, false}},
        {"user with a colon",
         [](Config&, ConfigFile& f) {
             // The user comes from the ConfigFile here, yet the error still names the --rpc-user
             // option.
             f.rpc.user = "a:b";
             f.rpc.password = "pw";
         },
         std::string("--rpc-user 'a:b' must not contain ':'; it separates user from password in the Authorization "
                     "header, so this can never authenticate")},
        {"non-ASCII user",
         [](Config& c, ConfigFile&) {
             // Two bytes, both above 0x7f, which is where ASCII ends.
             c.rpc_user = "\xc3\xa9";
             c.rpc_password = "pw";
         },
         std::string("--rpc-user must be ASCII; non-ASCII credentials can never authenticate")},
        {"non-ASCII password", [](Config& c, ConfigFile&) { c.rpc_password = "\xc3\xa9"; },
         std::string("--rpc-password must be ASCII; non-ASCII credentials can never authenticate")},
        {"bad entry", [](Config& c, ConfigFile&) { c.rpcauth = {kEntry, "nope"}; },
         std::string("Invalid -rpcauth argument.")},
        {"cookie off, nothing else", [](Config& c, ConfigFile&) { c.no_rpc_cookie_file = true; },
         std::string("no authentication method configured: cookie auth disabled, no -rpcuser/-rpcpassword or "
                     "-rpcauth entries")},
        {"cookie off and a cookie path",
         [](Config& c, ConfigFile&) {
             // No credentials are configured either, so this row also shows that the conflict is
             // reported ahead of the missing authentication method.
             c.no_rpc_cookie_file = true;
             c.rpc_cookie_file = "c";
         },
         std::string("--rpc-cookie-file=c conflicts with --no-rpc-cookie-file; pick one")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const testing::TempDir dir;
        Config config(bitcoin::Network::Regtest, dir.path());
        ConfigFile file;
        test.setup(config, file);
        auto plan = CredentialPlan::make(config, file);
        if (const auto* text = std::get_if<std::string>(&test.expected)) {
            // The refusal has to come from make() itself, before issue() could write a cookie.
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().to_string(), *text);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cookie"));
            continue;
        }
        const auto& expected = std::get<Outcome>(test.expected);
        ASSERT_TRUE(plan) << plan.error().to_string();
        // Nothing is written before the list is issued.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cookie"));
        auto issued = plan->issue();
        ASSERT_TRUE(issued) << issued.error().to_string();
        std::vector<std::string> users;
        for (const auto& entry : issued->first) users.push_back(entry.user());
        EXPECT_EQ(users, expected.users);
        EXPECT_EQ(issued->second.has_value(), expected.cookie_written);
        EXPECT_EQ(std::filesystem::exists(dir.path() / ".cookie"), expected.cookie_written);
        if (issued->second) {
            // When there is a cookie its entry stands first, so front() must accept the password
            // handed back beside the list.
            EXPECT_TRUE(issued->first.front().matches("__cookie__", issued->second->password));
        }
    }
}

// Both a right and a wrong password are tried, because an entry that looked at the user alone
// would pass the first check.
TEST(Credentials, ConfiguredPasswordAuthenticates) {
    const testing::TempDir dir;
    Config config(bitcoin::Network::Regtest, dir.path());
    config.rpc_user = "carol";
    config.rpc_password = "pw";
    auto issued = CredentialPlan::make(config, {})->issue();
    ASSERT_TRUE(issued);
    EXPECT_TRUE(issued->first.front().matches("carol", "pw"));
    EXPECT_FALSE(issued->first.front().matches("carol", "other"));
}

}  // namespace
}  // namespace tarvenix::daemon
