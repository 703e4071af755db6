// A libcurl HTTP client for tests of the JSON-RPC endpoint over loopback.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarvenix::json_rpc::test {

// When the transfer itself fails, status stays 0 while body and headers hold whatever arrived
// before the failure.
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
    // A copy would pass the same handle to curl_easy_cleanup twice.
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // `authorization` is the raw header value; nullopt sends none.
    HttpReply request(const std::string& method, const std::string& path, const std::string& body,
                      const std::optional<std::string>& authorization) {
        HttpReply reply;
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // The handle keeps its options between requests, so this is set both ways: a GET after a
        // HEAD must read a body again.
        curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
        // This option replaces only the method word, and nullptr restores libcurl's own choice.
        // HEAD is left to NOBODY, which also stops libcurl from waiting for a body.
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "HEAD" ? nullptr : method.c_str());
        if (method == "POST" || !body.empty()) {
            // libcurl keeps this pointer without copying, so body must live until the transfer
            // ends. The explicit size lets a body contain NUL bytes.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else if (method == "GET") {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        // A header name with no value removes libcurl's own "Expect: 100-continue", which would
        // make a large POST wait for an interim reply.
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
        // The handle refers to the list without copying it, so it can be freed only after the
        // transfer.
        curl_slist_free_all(headers);
        // This covers transport errors only. A 404 or 503 still gives CURLE_OK and reaches the
        // caller through status.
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
    // libcurl may deliver a body in several chunks, hence the append. Returning fewer bytes than
    // were given would abort the transfer.
    static size_t on_body(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    // Runs once per header line. "Content-Type: application/json\r\n" is stored as "content-type"
    // with "application/json"; the status line and the closing blank line have no colon and are
    // passed over. A repeated name keeps its last value.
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

}  // namespace tarvenix::json_rpc::test
