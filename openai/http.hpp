// Plain HTTP types of the model clients, and the connection pool behind them.
//
// The pool is the only part of the library that speaks HTTP/1.1 and TLS; its
// implementation lives in one translation unit so the heavy HTTP headers are compiled
// once. Callers see only the types below.
#pragma once

#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::openai {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply as received. Header names are lower-case, in arrival order.
struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;

    // Value of the first header of that name (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON; throws core::ValueError when it is not JSON.
    core::Json json() const;
};

namespace http {

// Where a request goes: scheme, host and port of a base address.
struct Endpoint {
    bool tls = true;
    std::string host;          // DNS name or IP address (IPv6 without brackets)
    std::uint16_t port = 443;
    bool operator==(const Endpoint&) const = default;
};

struct Request {
    std::string method = "POST";
    std::string target;        // origin-form: "/v1/chat/completions?x=y"
    Headers headers;           // Host and Content-Length are added by the pool
    std::string body;
};

struct PoolOptions {
    std::size_t max_connections_per_host = 16;
    std::size_t max_response_bytes = 32 * 1024 * 1024;
    std::optional<std::string> ca_file;   // extra trust anchor, added to the system store
};

struct SendOptions {
    double connect_timeout_s = 5;   // resolve + TCP connect + TLS handshake
    double timeout_s = 600;         // the whole exchange, waiting for a free slot included
};

// Keep-alive connections of one client. Connections belong to the executor that
// opened them and are reused only by requests running on that same executor; at most
// max_connections_per_host connections (busy or idle) exist per host, further
// requests wait in FIFO order. Thread-safe.
//
// send() throws APITimeoutError on a time-out, APIConnectionError on a transport
// failure, APIResponseValidationError when the reply exceeds max_response_bytes, and
// boost::system::system_error(operation_aborted) when the caller cancels it; in every
// failure the connection is closed and its slot is free again when send() returns.
class ConnectionPool {
public:
    explicit ConnectionPool(PoolOptions options);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    boost::asio::awaitable<HttpResponse> send(Endpoint endpoint, Request request, SendOptions options);

    // Closes every idle connection (busy ones finish their exchange).
    void close_idle();
    std::size_t idle_connections() const;
    std::size_t open_connections() const;   // busy + idle

    struct Impl;   // implementation detail

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
}  // namespace vendrask::openai
