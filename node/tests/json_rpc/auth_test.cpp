#include "json_rpc/auth.hpp"

#include <gtest/gtest.h>

#include "rpc_support.hpp"

namespace tarvenix::json_rpc {
namespace {

TEST(RpcAuthTest, BitcoinCoreRpcauthEntryChecksItsPassword) {
    // The entry and password of Bitcoin Core's rpcauth functional test.
    const auto entry =
        RpcAuth::parse("rt:93648e835a54c573682c2eb19f882535$7681e9c5b74bdd85e78166031d2058e1069b3ed7ed967c93fc63abba06f31144");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->user(), "rt");
    EXPECT_TRUE(entry->matches("rt", "cA773lm788buwYe4g4WT+05pKyNruVKjQ25x3n0DQcM="));
    EXPECT_FALSE(entry->matches("rt", "cA773lm788buwYe4g4WT+05pKyNruVKjQ25x3n0DQcM"));
    EXPECT_FALSE(entry->matches("rt2", "cA773lm788buwYe4g4WT+05pKyNruVKjQ25x3n0DQcM="));
}

TEST(RpcAuthTest, TextForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* user;
    };
    const Case cases[] = {
        {"u:salt$abcdef0123456789", true, "u"},
        {"u$er:salt$ab", true, "u$er"},   // a dollar sign in the user name
        {"u:salt$AB", false, ""},         // upper-case hex
        {"u:s$a$ab", false, ""},          // two dollar signs after the colon
        {"u:v:salt$ab", false, ""},       // two colons
        {"\xc3\xa9:salt$ab", false, ""},  // a user outside ASCII
        {":salt$ab", false, ""},
        {"u:$ab", false, ""},
        {"u:salt$", false, ""},
        {"u:salt$xyz", false, ""},
        {"usersalt$ab", false, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = RpcAuth::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->user(), c.user);
        }
    }
}

TEST(RpcAuthTest, FromPasswordUsesAFreshSalt) {
    const auto a = RpcAuth::from_password("__cookie__", "pw");
    const auto b = RpcAuth::from_password("__cookie__", "pw");
    EXPECT_EQ(a.salt().size(), 32u);
    EXPECT_EQ(a.hash().size(), 64u);
    EXPECT_NE(a.salt(), b.salt());
    EXPECT_TRUE(a.matches("__cookie__", "pw"));
    EXPECT_EQ(a.hash(), hmac_password(a.salt(), "pw"));
    EXPECT_TRUE(RpcAuth::parse(a.user() + ":" + a.salt() + "$" + a.hash()));
}

TEST(RpcAuthTest, ConstantTimeEquality) {
    EXPECT_TRUE(constant_time_eq("", ""));
    EXPECT_TRUE(constant_time_eq("abc", "abc"));
    EXPECT_FALSE(constant_time_eq("abc", "abd"));
    EXPECT_FALSE(constant_time_eq("abc", "ab"));
    EXPECT_FALSE(constant_time_eq("xbc", "abc"));
}

TEST(RpcAuthTest, StrictBase64) {
    EXPECT_EQ(decode_base64_strict("dTpw"), Bytes({'u', ':', 'p'}));
    EXPECT_EQ(decode_base64_strict("dTo="), Bytes({'u', ':'}));
    EXPECT_EQ(decode_base64_strict("dQ=="), Bytes({'u'}));
    EXPECT_EQ(decode_base64_strict(""), Bytes());
    for (const char* bad : {"dTo", "dQ", "dQ=", "dR==", "dTp=", "d=o=", "dT=w", "dTpw====", "dT-w", "dT w"})
        EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

TEST(RpcAuthTest, CredentialsFromAuthorizationValues) {
    const auto good = Credentials::decode(test::basic("user", "pa:ss"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->user, "user");
    EXPECT_EQ(good->password, "pa:ss");
    const auto empty = Credentials::decode(test::basic("user", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->password, "");
    // Blanks around the base64 text are allowed.
    EXPECT_TRUE(Credentials::decode("Basic  dTpw  "));

    for (const char* bad : {"BasicdTpw", "basic dTpw", "Bearer dTpw", "Basic dTo", "Basic dXNlcg==" /* no ':' */,
                            "Basic /w==" /* not UTF-8 */, "Basic dTpw\x01"})
        EXPECT_FALSE(Credentials::decode(bad)) << bad;
    const std::string long_value = "Basic " + std::string(kMaxAuthorizationSize - 5, 'A');
    EXPECT_FALSE(Credentials::decode(long_value));
}

}  // namespace
}  // namespace tarvenix::json_rpc
