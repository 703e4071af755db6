// DNS seeding: system resolver without a proxy, DNS-over-HTTPS through the proxy otherwise.
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/service_flags.hpp"

namespace tarvenix::wire {
namespace {

namespace sf = service_flags;

// These record type numbers go into the query and are compared with the type of each answer.
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;

struct CurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringFree {
    void operator()(char* s) const { curl_free(s); }
};

// collect keeps data.size() at or below limit, which its own subtraction relies on.
struct Body {
    std::string data;
    std::size_t limit;
};

// libcurl calls this for each piece of the body. A return value other than n ends the transfer
// with an error, so https_get gives nullopt and not a cut-off body. With a limit of 1000 and 900
// bytes held, 100 more fit and 101 are refused. Subtracting instead of adding means a large n
// cannot wrap the comparison.
std::size_t collect(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * nmemb;
    if (n > body->limit - body->data.size()) return 0;  // aborts the transfer
    body->data.append(ptr, n);
    return n;
}

// One GET through the proxy; the body when the request succeeded with a 2xx status.
std::optional<std::string> https_get(const std::string& url, const std::string& proxy_uri, const DohSettings& s) {
    std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
    if (!curl) return std::nullopt;
    std::unique_ptr<curl_slist, CurlListFree> headers(curl_slist_append(nullptr, "Accept: application/dns-json"));
    if (!headers) return std::nullopt;
    Body body{{}, s.max_body};
    CURL* c = curl.get();
    // The chain stops at the first option that fails, and nothing is sent unless each one was
    // accepted. An option the installed libcurl lacks therefore fails the request instead of
    // letting it run without, say, the proxy. libcurl keeps a pointer to body, which must stay in
    // place until the transfer ends.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // socks5h: the proxy resolves the resolver's name, so no lookup leaks locally.
              curl_easy_setopt(c, CURLOPT_PROXY, proxy_uri.c_str()) == CURLE_OK &&
              // The same no-authentication exchange as the peer connections use.
              curl_easy_setopt(c, CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_NONE)) == CURLE_OK &&
              // An empty list overrides NO_PROXY from the environment: every request is proxied.
              curl_easy_setopt(c, CURLOPT_NOPROXY, "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count())) ==
                  CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_body)) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    // Without a configured bundle libcurl keeps its default certificate store.
    if (ok && !s.ca_bundle.empty()) ok = curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_bundle.c_str()) == CURLE_OK;
    if (!ok || curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    long status = 0;
    // Redirects are not followed, so a 3xx reply arrives here and counts as a failure.
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299)
        return std::nullopt;
    return std::move(body.data);
}

// The addresses of the given record type in a JSON resolver answer; nullopt when the body is
// not a valid answer.
std::optional<std::vector<IpAddress>> answers_of_type(const std::string& body, int type) {
    const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    std::vector<IpAddress> out;
    const auto answer = doc.find("Answer");
    // A missing or null Answer is a valid reply with no records, so the result is an empty list
    // and not nullopt.
    if (answer == doc.end() || answer->is_null()) return out;
    if (!answer->is_array()) return std::nullopt;
    for (const auto& entry : *answer) {
        if (!entry.is_object()) return std::nullopt;
        const auto t = entry.find("type");
        if (t == entry.end() || !t->is_number_integer()) return std::nullopt;
        const auto data = entry.find("data");
        // Checked before the type is compared, so a malformed record of another type also rejects
        // the whole answer.
        if (data != entry.end() && !data->is_null() && !data->is_string()) return std::nullopt;
        // A reply may hold records of other types, such as an alias, whose data is not an address.
        if (t->get<std::int64_t>() != type || data == entry.end() || data->is_null()) continue;
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(data->get<std::string>(), ec);
        if (!ec) out.push_back(ip);
    }
    return out;
}

std::optional<std::vector<IpAddress>> doh_resolve(const std::string& host, const BitcoinSocketAddr& proxy,
                                                  const DohSettings& s) {
    std::unique_ptr<CURL, CurlEasyFree> escaper(curl_easy_init());
    if (!escaper) return std::nullopt;
    std::unique_ptr<char, CurlStringFree> name(
        curl_easy_escape(escaper.get(), host.data(), static_cast<int>(host.size())));
    if (!name) return std::nullopt;
    const std::string base =
        "https://" + s.resolver_host + ":" + std::to_string(s.resolver_port) + "/resolve?name=" + name.get() + "&type=";
    const std::string proxy_uri = "socks5h://" + proxy.to_string();
    std::vector<IpAddress> all;
    // Both lookups must succeed: if AAAA fails, the A results already gathered are dropped too. An
    // empty answer is no failure.
    for (int type : {kTypeA, kTypeAAAA}) {
        const auto body = https_get(base + std::to_string(type), proxy_uri, s);
        if (!body) return std::nullopt;
        auto ips = answers_of_type(*body, type);
        if (!ips) return std::nullopt;
        all.insert(all.end(), ips->begin(), ips->end());
    }
    return all;
}

}  // namespace

std::vector<LocalAddress> do_lookup(const std::string& host, std::uint16_t port, const DnsLookupSettings& settings,
                                    Rng& rng) {
    // With a proxy set, settings.resolver is not called even when doh_resolve fails, so the host
    // name does not reach it.
    const auto ips = settings.proxy ? doh_resolve(host, *settings.proxy, settings.doh) : settings.resolver(host);
    std::vector<LocalAddress> out;
    if (!ips) return out;
    const std::uint64_t now = time_since_unix();
    for (const IpAddress& ip : *ips)
        out.push_back(LocalAddress::from_socket_addr(BitcoinSocketAddr{AddrV2::from_ip(ip), port}, now, rng));
    return out;
}

std::vector<LocalAddress> get_seeds_from_dns(const DnsSeed& seed, std::uint16_t port,
                                             const DnsLookupSettings& settings, Rng& rng) {
    struct Case {
        bool applies;
        const char* prefix;
        std::uint64_t services;
    };
    // The cases are not exclusive: a seed with both UTREEXO and WITNESS is asked twice and may
    // return one address twice. push_addresses keeps the first, so the order here decides which
    // services are recorded. Each services value contains NETWORK_LIMITED and WITNESS, which
    // push_addresses requires.
    const Case cases[] = {
        {(seed.services & sf::UTREEXO) != 0, "x1000.", sf::UTREEXO | sf::NETWORK_LIMITED | sf::WITNESS},
        {(seed.services & sf::COMPACT_FILTERS) != 0, "x49.", sf::COMPACT_FILTERS | sf::NETWORK_LIMITED | sf::WITNESS},
        {(seed.services & sf::WITNESS) != 0, "x9.", sf::NETWORK_LIMITED | sf::WITNESS},
        {seed.services == 0, "", sf::NETWORK_LIMITED | sf::WITNESS},
    };
    const std::uint64_t now = time_since_unix();
    std::vector<LocalAddress> out;
    for (const Case& c : cases) {
        if (!c.applies) continue;
        for (LocalAddress& entry : do_lookup(std::string(c.prefix).append(seed.host), port, settings, rng)) {
            // Tried makes is_good_address true for a routable address, so a seed result enters the
            // good lists as soon as it is pushed. The services are those the seed was asked for,
            // not ones the peer itself announced.
            entry.state = AddressState::tried(now);
            entry.services = c.services;
            out.push_back(std::move(entry));
        }
    }
    return out;
}

std::vector<LocalAddress> get_seeds_from_dns(std::span<const DnsSeed> seeds, std::uint16_t port,
                                             const DnsLookupSettings& settings, Rng& rng) {
    std::vector<LocalAddress> out;
    for (const DnsSeed& seed : seeds) {
        auto found = get_seeds_from_dns(seed, port, settings, rng);
        // Results are joined in seed order; a seed whose lookups fail adds nothing and does not
        // stop the rest.
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return out;
}

}  // namespace tarvenix::wire
