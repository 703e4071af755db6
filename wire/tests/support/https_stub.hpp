// An HTTPS server on the loopback addresses for the DNS-over-HTTPS tests, with a certificate
// authority made at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace tarvenix::wire::testing {

// A fresh certificate authority and one server certificate it signed for `server_name`.
class TestPki {
public:
    explicit TestPki(const std::string& server_name);
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    const std::string& ca_pem() const { return ca_pem_; }

    struct Keys;
    const Keys& keys() const { return *keys_; }

private:
    std::unique_ptr<Keys> keys_;
    std::string ca_pem_;
    bool ok_ = false;
};

struct HttpReply {
    int status = 200;
    std::string body;
    bool content_length = true;  // false: the body ends when the connection closes
};

// Serves one request per connection on 127.0.0.1 and, when it can, ::1 at the same port (a
// name such as "localhost" may be reached at either). A handler that returns nothing leaves
// the request unanswered until the client gives up.
class HttpsStub {
public:
    using Handler = std::function<std::optional<HttpReply>(const std::string& target)>;

    HttpsStub(const TestPki& pki, Handler handler);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    bool ok() const { return ok_; }
    std::uint16_t port() const { return v4_.port(); }
    // The request targets ("/resolve?name=...") and the TLS server names, in arrival order.
    std::vector<std::string> targets();
    std::vector<std::string> server_names();

private:
    void serve(int fd);

    const TestPki& pki_;
    Handler handler_;
    Listener v4_;
    std::optional<Listener> v6_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::string> server_names_;
    std::thread thread_;
};

}  // namespace tarvenix::wire::testing
