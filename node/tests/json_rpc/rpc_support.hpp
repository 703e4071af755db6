// A JSON-RPC server on 127.0.0.1 over a chain fed by the chain builder, and a libcurl client.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/temp_dir.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain_builder/chain_builder.hpp"
#include "basic_auth.hpp"
#include "json_rpc/server.hpp"
#include "watch_only/lib.hpp"
#include "watch_only/rescan.hpp"

namespace tarvenix::json_rpc::test {

inline const char* kUser = "alice";
inline const char* kPassword = "correct horse";

// Blocks by hash, as peers would deliver them; a hash can be held back until released.
class MapBlockSource final : public BlockSource {
public:
    void add(const bitcoin::Block& block) {
        std::lock_guard lock(mutex_);
        blocks_[block.hash()] = block;
    }
    void hold(const bitcoin::uint256& hash) {
        std::lock_guard lock(mutex_);
        held_ = hash;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.reset();
    }
    // The next `times` asks for `hash` answer that the peer does not have it.
    void withhold(const bitcoin::uint256& hash, std::size_t times) {
        std::lock_guard lock(mutex_);
        withheld_[hash] = times;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256& hash) override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (held_ != hash) break;
            }
            co_await rt::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex_);
        ++calls_;
        if (auto w = withheld_.find(hash); w != withheld_.end() && w->second > 0) {
            --w->second;
            co_return std::optional<bitcoin::Block>();
        }
        const auto it = blocks_.find(hash);
        if (it == blocks_.end()) co_return std::optional<bitcoin::Block>();
        co_return std::optional<bitcoin::Block>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<bitcoin::uint256, bitcoin::Block> blocks_;
    std::map<bitcoin::uint256, std::size_t> withheld_;
    std::optional<bitcoin::uint256> held_;
    std::size_t calls_ = 0;
};

struct HttpReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::chrono::steady_clock::duration elapsed{};
};

// One libcurl handle: requests made through the same client reuse its connection.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port) : port_(port), curl_(curl_easy_init()) {}
    ~HttpClient() { curl_easy_cleanup(curl_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // `authorization` is the raw header value; nullopt sends none.
    HttpReply request(const std::string& method, const std::string& path, const std::string& body,
                      const std::optional<std::string>& authorization) {
        HttpReply reply;
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "HEAD" ? nullptr : method.c_str());
        if (method == "POST" || !body.empty()) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else if (method == "GET") {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        const auto start = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(curl_);
        reply.elapsed = std::chrono::steady_clock::now() - start;
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) {
            ADD_FAILURE() << "curl: " << curl_easy_strerror(rc);
            return reply;
        }
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        long connects = 0;
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
        last_connects_ = connects;
        return reply;
    }

    HttpReply post(const std::string& body, const std::optional<std::string>& authorization) {
        return request("POST", "/", body, authorization);
    }
    // New connections the last request opened (0 when it reused one).
    long last_connects() const { return last_connects_; }

private:
    static size_t on_body(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    static size_t on_header(char* data, size_t size, size_t n, void* out) {
        const std::string line(data, size * n);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
        }
        return size * n;
    }

    std::uint16_t port_;
    CURL* curl_;
    long last_connects_ = 0;
};

// What the served endpoint is wired to beside its own chain and wallet.
struct FixtureOptions {
    // A running node's handle and stop flag, whose peers then serve the whole blocks; without
    // one every node call fails as after a stop and blocks come from `blocks`.
    std::optional<wire::NodeHandle> node;
    wire::node::SharedKillSignal kill = std::make_shared<wire::node::KillSignal>();
    bool filters = true;  // a compact-filter index kept over the fixture's blocks
};

// A served JSON-RPC endpoint over a regtest chain of `height` mined blocks, with an empty
// wallet and a filter for every block.
class RpcFixture {
public:
    // `extra` credentials are accepted beside the fixture's own user.
    explicit RpcFixture(std::uint32_t height = 0, AuthLimits limits = {}, Auth extra = {},
                        FixtureOptions options = {});
    ~RpcFixture();

    std::uint16_t port() const { return server_->local_endpoint().port(); }
    std::string auth() const { return basic(kUser, kPassword); }
    // A POST with valid credentials, its reply parsed.
    nlohmann::json call(const std::string& body, long expect_status = 200);
    nlohmann::json call(const std::string& method, const nlohmann::json& params, long expect_status = 200);

    testing::ChainBuilder builder;
    std::vector<testing::BuiltBlock> built;  // heights 1..blocks
    std::shared_ptr<chain::ChainState> chain;
    std::shared_ptr<MapBlockSource> blocks = std::make_shared<MapBlockSource>();
    std::shared_ptr<rt::Clock> clock = std::make_shared<rt::Clock>();
    std::shared_ptr<AuthGate> gate;
    std::shared_ptr<watch_only::AddressCache> wallet;
    std::shared_ptr<compact_filters::NetworkFilters> filters;
    wire::node::SharedKillSignal kill;
    std::shared_ptr<RpcImpl> impl;

    HttpClient& client() { return *client_; }

    // Mines one more block (with a spend when coins are ripe) and connects it.
    void extend();
    // Mines, connects and files a block of `txs`.
    const testing::BuiltBlock& extend_with(std::vector<bitcoin::Transaction> txs);
    // A block paying `value` to `script` from one ripe coin.
    const testing::BuiltBlock& pay(const bitcoin::Script& script, bitcoin::Amount value);

    // Waits until `count` background rescans have ended, and gives their outcomes.
    std::vector<watch_only::RescanOutcome> rescans(std::size_t count);

private:
    void file_filter(const bitcoin::Block& block, std::uint32_t height, const common::SpentUtxos& spent);

    std::mutex rescan_mutex_;
    std::condition_variable rescan_done_;
    std::vector<watch_only::RescanOutcome> rescans_;
    tarvenix::testing::TempDir dir_;
    rt::Runtime runtime_{rt::RuntimeOptions{2, 1, "rpc-test"}};
    std::unique_ptr<RpcServer> server_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace tarvenix::json_rpc::test
