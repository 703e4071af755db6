/*
 * Serves JSON-RPC over HTTP with one coroutine per accepted connection. The accept loop hands each
 * socket to a connection loop, which reads a header, asks the auth gate, routes the request and
 * writes the reply. A body is read only for a POST to "/" whose credentials passed, and the answer
 * reports back whether that happened, which decides if the connection can take another request.
 * Connections share one const ServerShared, while the acceptor belongs to a strand of its own.
 */
#include "json_rpc/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/network_ext.hpp"

namespace tarvenix::json_rpc {
namespace {

namespace asio = rt::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Response = http::response<http::string_body>;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// An empty content type leaves that header out, as in the bare 401 and 404 replies. No length is
// set here: serve_connection does it just before writing, except for HEAD.
Response reply(http::status status, unsigned version, std::string_view content_type = {}, std::string body = {}) {
    Response res(status, version);
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

Response buffering_failure(http::status status, unsigned version, std::string_view why) {
    return reply(status, version, kText, "Failed to buffer the request body: " + std::string(why));
}

// The defaults describe a reply made without touching the body. That still ends the connection if
// the request had a body waiting.
struct Answer {
    Response response;
    bool close = false;      // the connection cannot go on (a body too long or broken)
    bool body_read = false;  // the request's body was read in full
};

// Reads the body of a POST that passed the check and answers it.
rt::Task<Answer> json_rpc_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::empty_body>& head, const ServerShared& shared) {
    // Read now because the parser is moved from below, and the later replies still need the
    // version.
    const unsigned version = head.get().version();
    // A declared length over the limit is refused before the body is read. A chunked body declares
    // none, so the limit on the parser below catches it during the read.
    if (const auto length = head.content_length(); length && *length > kMaxBodySize)
        co_return Answer{buffering_failure(http::status::payload_too_large, version, "length limit exceeded"), true};
    // Carries on with the same message: the new parser takes over the parsed header, and buffer
    // may already hold the first bytes of the body.
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(kMaxBodySize);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit)
        co_return Answer{buffering_failure(http::status::payload_too_large, version, "length limit exceeded"), true};
    if (ec) co_return Answer{buffering_failure(http::status::bad_request, version, ec.message()), true};

    auto request = RpcRequest::parse(parser.get().body());
    // The HTTP message was read to its end even though its content is no valid request, so the
    // connection can go on.
    if (!request)
        co_return Answer{reply(http::status::bad_request, version, kJson, std::string(kInvalidRequestBody)), false, true};
    // Copied before the request is moved into the handler, because the response has to repeat it.
    const nlohmann::json id = request->id;
    const auto outcome = co_await handle_json_rpc_request(shared.impl, std::move(*request));
    // The HTTP status follows the outcome: 200 for a result, otherwise the code that the error
    // itself supplies.
    const auto status = outcome ? http::status::ok : static_cast<http::status>(outcome.error().http_code());
    co_return Answer{reply(status, version, kJson, serialize_response(outcome, id)), false, true};
}

// The route table, for a request whose credentials passed.
rt::Task<Answer> route(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                       http::request_parser<http::empty_body>& head, const ServerShared& shared) {
    // Refers into head, which the POST branch moves from, so req must not be used after
    // json_rpc_request has been called.
    const auto& req = head.get();
    const unsigned version = req.version();
    // The whole target is compared, query included, so "/?a=1" gets a 404 too.
    if (req.target() != "/") co_return Answer{reply(http::status::not_found, version)};
    switch (req.method()) {
        case http::verb::post: co_return co_await json_rpc_request(stream, buffer, head, shared);
        case http::verb::get:
        case http::verb::head: {
            Answer a{reply(http::status::ok, version, kJson, R"({"error":"Cannot get on this route"})")};
            // HEAD announces the length that GET would send, 36 bytes here, but carries no body.
            // The size has to be taken before the body is cleared.
            if (req.method() == http::verb::head) {
                a.response.content_length(a.response.body().size());
                a.response.body().clear();
            }
            co_return a;
        }
        default: {
            Answer a{reply(http::status::method_not_allowed, version)};
            a.response.set(http::field::allow, "GET,HEAD,POST");
            co_return a;
        }
    }
}

// Runs until the client leaves, a write fails or an answer rules out a further request. The socket
// and the shared state are held by value, so they live as long as this coroutine.
rt::Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests: bytes read past the end of one message, such as a pipelined request,
    // wait here for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each round needs a new one.
        http::request_parser<http::empty_body> head;
        head.header_limit(kMaxHeaderSize);
        head.body_limit(boost::none);  // the POST handler applies the body limit after the check
        error_code ec;
        co_await http::async_read_header(stream, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the client left, or sent something that is not HTTP

        std::optional<std::string> authorization;
        if (const auto it = head.get().find(http::field::authorization); it != head.get().end())
            authorization = std::string(it->value());
        // These values are copied out before routing, since a POST moves the parser away and they
        // are needed again for the reply.
        const unsigned version = head.get().version();
        bool keep_alive = head.get().keep_alive();
        const bool is_head = head.get().method() == http::verb::head;
        // The parser is not done after the header when a body is still to come.
        const bool body_pending = !head.is_done();

        Answer answer;
        // The gate is asked before the body is read, so a caller without valid credentials cannot
        // make the server buffer one.
        switch (co_await shared->gate->check(std::move(authorization), shared->auth)) {
            case AuthGate::Outcome::Accepted: answer = co_await route(stream, buffer, head, *shared); break;
            case AuthGate::Outcome::Unauthorized:
                answer.response = reply(http::status::unauthorized, version);
                answer.response.set(http::field::www_authenticate, R"(Basic realm="jsonrpc")");
                break;
            case AuthGate::Outcome::Busy: answer.response = reply(http::status::service_unavailable, version); break;
        }
        // A body nobody read would be taken for the next request.
        if (answer.close || (body_pending && !answer.body_read)) keep_alive = false;
        answer.response.keep_alive(keep_alive);
        // prepare_payload derives the length from the body. For HEAD the body is empty, and the
        // call would replace the length set in route.
        if (!is_head) answer.response.prepare_payload();
        co_await http::async_write(stream, answer.response, asio::redirect_error(asio::use_awaitable, ec));
        // Shutting only the sending side marks the end of the reply for the client. An error here
        // changes nothing, as the socket is closed when stream goes out of scope.
        if (ec || !keep_alive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

}  // namespace

// The loopback address means that, by default, only programs on the same machine can connect.
tcp::endpoint default_rpc_endpoint(bitcoin::Network network) {
    return {asio::ip::address_v4::loopback(), common::default_rpc_port(network)};
}

// The local address is asked of the socket rather than copied from the request: binding to port 0
// lets the system choose a port, and local_ then holds the chosen one.
RpcServer::RpcServer(rt::Strand strand, tcp::acceptor acceptor, ServerShared shared)
    : strand_(std::move(strand)),
      acceptor_(std::move(acceptor)),
      shared_(std::make_shared<const ServerShared>(std::move(shared))) {
    error_code ec;
    local_ = acceptor_.local_endpoint(ec);
}

// Each step runs only if the ones before it succeeded, so ec keeps the first error. Address reuse
// has to be set before bind to have an effect, and on failure the acceptor's destructor closes the
// socket.
Result<std::unique_ptr<RpcServer>, error_code> RpcServer::bind(rt::Executor executor, const tcp::endpoint& endpoint,
                                                               ServerShared shared) {
    rt::Strand strand = asio::make_strand(executor);
    tcp::acceptor acceptor(strand);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    return std::make_unique<RpcServer>(std::move(strand), std::move(acceptor), std::move(shared));
}

// Returns only on an accept error other than an aborted connection. After close(), the pending
// accept fails and its error is the result.
rt::Task<error_code> RpcServer::serve() {
    for (;;) {
        // Gives the connection a new strand over the underlying executor, not the acceptor's
        // strand, so connections can run in parallel with each other and with accepting.
        tcp::socket socket(asio::make_strand(strand_.get_inner_executor()));
        error_code ec;
        co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::connection_aborted) continue;  // the client gave up before we took it
        if (ec) co_return ec;
        // Fetched beforehand because the socket is moved in the same call, and the order in which
        // arguments are evaluated is not fixed.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), shared_), asio::detached);
    }
}

// An acceptor must not be used from two threads at once, so the close goes through its strand. The
// handler captures this as a plain pointer: the server must stay alive until it has run.
// Connections already accepted are not closed by it.
void RpcServer::close() {
    asio::dispatch(strand_, [this] {
        error_code ec;
        acceptor_.close(ec);
    });
}

}  // namespace tarvenix::json_rpc
