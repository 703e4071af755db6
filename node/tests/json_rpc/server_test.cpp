/*
 * Runs the RPC server over loopback HTTP and checks the status, headers, body and delay of its
 * replies. Each test builds its own RpcFixture, and most then send requests with HttpClient or
 * RawRequest. The credential check comes before routing and body reading, so several tests watch
 * its gate: `held_penalties`, `waiting` and `free_slots` change on the server's side while the
 * test runs. Where the next step depends on such a count, the test polls it with `eventually`
 * first.
 */
#include "json_rpc/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "rpc_support.hpp"

namespace tarvenix::json_rpc {
namespace {

using test::basic;
using test::HttpClient;
using test::RpcFixture;
using namespace std::chrono_literals;

// The reply holds the fixture's block count, 0 by default, so tests can compare the whole body:
// `RpcFixture f(2)` gives {"result":2,"id":1}.
const std::string kCount = R"({"method":"getblockcount","params":[],"id":1})";

// Polls up to 2000 times with 5 ms between, so it gives up after about 10 seconds and returns at
// once when the condition holds. The condition runs repeatedly and must not change what it looks
// at.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}


TEST(RpcServerTest, RoutesAfterTheCheck) {
    RpcFixture f;
    HttpClient c(f.port());
    const auto get = c.request("GET", "/", "", f.auth());
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, R"({"error":"Cannot get on this route"})");
    EXPECT_EQ(get.headers.at("content-type"), "application/json");
    const auto head = c.request("HEAD", "/", "", f.auth());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    const auto put = c.request("PUT", "/", "x", f.auth());
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.headers.at("allow"), "GET,HEAD,POST");
    EXPECT_EQ(c.request("POST", "/wallet", kCount, f.auth()).status, 404);
    EXPECT_EQ(c.request("GET", "/elsewhere", "", f.auth()).status, 404);

    // With credentials the first path gives 200 and the second 404. Without them both give the
    // same 401, which shows that the check runs before the route is chosen.
    for (const char* path : {"/", "/elsewhere"}) {
        const auto anonymous = c.request("GET", path, "", std::nullopt);
        EXPECT_EQ(anonymous.status, 401) << path;
        EXPECT_EQ(anonymous.headers.at("www-authenticate"), R"(Basic realm="jsonrpc")");
        EXPECT_EQ(anonymous.body, "");
    }
}

TEST(RpcServerTest, KeepsTheConnectionAcrossRequests) {
    RpcFixture f(2);
    HttpClient c(f.port());
    for (int i = 0; i < 3; ++i) {
        const auto r = c.post(kCount, f.auth());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"result":2,"id":1})");
        // The first request has to open the connection, so only the later ones must report no new
        // connect.
        if (i > 0) {
            EXPECT_EQ(c.last_connects(), 0) << "request " << i << " opened a new connection";
        }
    }
}

TEST(RpcServerTest, CookieAndRpcauthCredentialsBothWork) {
    const std::string core_password = "cA770ga830xseWz4t7ST+77yGtVfePUdE95x4v1CHjW=";
    // Bitcoin Core's rpcauth form: user, colon, salt, dollar sign, hash. The password cannot be
    // read back from it, so it is given separately above.
    auto core = RpcAuth::parse(
        "rt:93648e835a54c573682c2eb19f882535$7681e9c5b74bdd85e78166031d2058e1069b3ed7ed967c93fc63abba06f31144");
    ASSERT_TRUE(core);
    RpcFixture f(1, {}, Auth{RpcAuth::from_password("__cookie__", "c00k1e"), *core});
    HttpClient c(f.port());
    for (const auto& value : {basic("__cookie__", "c00k1e"), basic("rt", core_password), f.auth()}) {
        const auto r = c.post(kCount, value);
        EXPECT_EQ(r.status, 200) << value;
        EXPECT_EQ(r.body, R"({"result":1,"id":1})");
    }
}

TEST(RpcServerTest, FailedChecksAnswerAfterThePenalty) {
    RpcFixture f;
    HttpClient c(f.port());
    const std::string wrong = basic(test::kUser, "wrong");
    const auto r = c.post(kCount, wrong);
    EXPECT_EQ(r.status, 401);
    // Only a lower bound is tested, because a loaded machine can make the reply later but not
    // earlier.
    EXPECT_GE(r.elapsed, 250ms);
    EXPECT_EQ(r.headers.at("www-authenticate"), R"(Basic realm="jsonrpc")");

    // Malformed values fail the same way; the anonymous request is answered without a slot.
    const std::string token = basic(test::kUser, test::kPassword).substr(6);
    // In order: no blank after the scheme, a lower-case scheme, no scheme, a token one character
    // short, an unknown user, and a token cut to two characters.
    for (const std::string& bad : {"Basic" + token, "basic " + token, token,
                                   "Basic " + token.substr(0, token.size() - 1), basic("nobody", test::kPassword),
                                   "Basic " + basic("", "").substr(6, 2) /* no ':' */}) {
        const auto reply = c.post(kCount, bad);
        EXPECT_EQ(reply.status, 401) << bad;
        EXPECT_GE(reply.elapsed, 250ms) << bad;
    }
    EXPECT_EQ(c.post(kCount, basic(test::kUser, test::kPassword)).status, 200);
    // Every failed check above must have given its slot back once its penalty was over.
    EXPECT_EQ(f.gate->free_slots(), 16u);
}

TEST(RpcServerTest, PenaltyFollowsTheClock) {
    // The penalty runs on this clock, so an hour passes in one `advance` and the test need not
    // wait.
    auto clock = std::make_shared<rt::Clock>();
    AuthLimits limits;
    limits.penalty = std::chrono::hours(1);
    limits.clock = clock;
    RpcFixture f(0, limits);
    // `post` blocks until the reply comes, and the reply comes only after the clock moves, so the
    // request needs a thread of its own.
    auto refused = std::async(std::launch::async, [&] {
        HttpClient c(f.port());
        return c.post(kCount, basic(test::kUser, "wrong"));
    });
    // The penalty must have begun before the clock moves. An earlier `advance` would not count
    // towards it, and `refused.get()` would block for an hour.
    ASSERT_TRUE(eventually([&] { return f.gate->held_penalties() == 1; }));
    EXPECT_EQ(refused.wait_for(0s), std::future_status::timeout);
    clock->advance(std::chrono::hours(1));
    EXPECT_EQ(refused.get().status, 401);
    EXPECT_EQ(f.gate->held_penalties(), 0u);
    EXPECT_EQ(f.gate->free_slots(), 16u);
}

TEST(RpcServerTest, AuthorizationOfTheLongestAcceptedLength) {
    // "Basic", three blanks and 16376 base64 characters: 16384 bytes in all.
    const std::string password(16376 / 4 * 3 - 2, 'p');
    // The password has 16376 / 4 * 3 - 2 = 12280 bytes. With "u:" that makes 12282, a multiple of
    // three, so the base64 text is exactly 16376 characters and has no padding.
    const std::string token = basic("u", password).substr(6);
    const std::string value = "Basic   " + token;
    ASSERT_EQ(value.size(), kMaxAuthorizationSize);
    RpcFixture f(0, {}, Auth{RpcAuth::from_password("u", password)});
    HttpClient c(f.port());
    EXPECT_EQ(c.post(kCount, value).status, 200);
    // The credentials are the same and extra blanks were accepted just before, so the length alone
    // causes this refusal.
    EXPECT_EQ(c.post(kCount, "Basic    " + token).status, 401);  // one byte more
}

// Writes a request and leaves it waiting for its answer.
class RawRequest {
public:
    // Connects and writes synchronously, so nobody has to run `io`. The reply is never read.
    RawRequest(boost::asio::io_context& io, std::uint16_t port, const std::string& authorization) : socket_(io) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        const std::string text = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization +
                                 "\r\nContent-Length: " + std::to_string(kCount.size()) + "\r\n\r\n" + kCount;
        boost::asio::write(socket_, boost::asio::buffer(text));
    }

private:
    // Keeps the connection open as long as the object lives; `io` must outlive it.
    boost::asio::ip::tcp::socket socket_;
};

TEST(RpcServerTest, BusyWhenSixtyFourWaitBehindSixteenFailedChecks) {
    // A penalty longer than the test: the slots stay held until the end.
    RpcFixture f(0, AuthLimits{16, 64, std::chrono::hours(1)});
    // Declared before `held`, so that it is destroyed after the sockets that use it.
    boost::asio::io_context io;
    const std::string wrong = basic(test::kUser, "wrong");
    std::vector<std::unique_ptr<RawRequest>> held;
    for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<RawRequest>(io, f.port(), wrong));
    // All 16 slots must be taken before the valid requests go out. Otherwise some of those would
    // find a free slot and be answered instead of waiting.
    ASSERT_TRUE(eventually([&] { return f.gate->held_penalties() == 16; }));
    for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawRequest>(io, f.port(), f.auth()));
    ASSERT_TRUE(eventually([&] { return f.gate->waiting() == 64; }));

    HttpClient c(f.port());
    // Request 81: 16 hold the slots and 64 fill the queue, so even right credentials get 503.
    const auto busy = c.post(kCount, f.auth());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "");
    const auto anonymous = c.post(kCount, std::nullopt);
    EXPECT_EQ(anonymous.status, 401);
    // Neither waited for a slot.
    EXPECT_EQ(f.gate->held_penalties(), 16u);
    EXPECT_EQ(f.gate->waiting(), 64u);
}

TEST(RpcServerTest, BodyLimit) {
    RpcFixture f;
    HttpClient c(f.port());
    std::string body = kCount;
    // Blanks after a JSON value are legal, so the padded body is still a valid request of exactly
    // the largest size.
    body.resize(kMaxBodySize, ' ');
    const auto full = c.post(body, f.auth());
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, R"({"result":0,"id":1})");

    body.push_back(' ');
    const auto over = c.post(body, f.auth());
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(over.headers.at("connection"), "close");

    // Refused credentials leave the body unread: the connection is not reused.
    const auto refused = c.post(kCount, std::nullopt);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers.at("connection"), "close");
    EXPECT_EQ(c.post(kCount, f.auth()).status, 200);
    // The refused request closed its connection, so this one had to open a new one.
    EXPECT_EQ(c.last_connects(), 1);
}

TEST(RpcServerTest, BodiesThatAreNotRequests) {
    RpcFixture f;
    HttpClient c(f.port());
    // Includes a batch, a missing id, trailing text, a method that is not a string, a repeated
    // member and a request written as an array. All get the same status and body.
    for (const char* body : {"", "{", "[]", R"([{"method":"getblockcount","id":1}])", R"({"method":"getblockcount"})",
                             R"({"method":"getblockcount","id":1} x)", R"({"method":1,"id":1})",
                             R"({"method":"getblockcount","method":"uptime","id":1})", R"(["2.0","getblockcount",null])"}) {
        const auto r = c.post(body, f.auth());
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, kInvalidRequestBody) << body;
    }
    EXPECT_EQ(f.impl->inflight().size(), 0u);
}

TEST(RpcServerTest, BindFailureIsReturned) {
    RpcFixture f;
    rt::Runtime runtime(rt::RuntimeOptions{1, 1, "rpc-bind"});
    // The fixture already listens on this port, and the failure must come back as an error value.
    auto second = RpcServer::bind(runtime.executor(), {boost::asio::ip::address_v4::loopback(), f.port()},
                                  ServerShared{f.impl, std::make_shared<Auth>(), f.gate});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), boost::asio::error::address_in_use);
    EXPECT_EQ(default_rpc_endpoint(bitcoin::Network::Regtest).port(), 18442);
    EXPECT_EQ(default_rpc_endpoint(bitcoin::Network::Bitcoin).address().to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace tarvenix::json_rpc
