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
    // The body parsed as JSON (core::loads, with its nesting limit); throws
    // core::ValueError when it is not JSON or nested too deep.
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
    std::size_t max_connections_per_host = 1000;   // busy + idle; further requests wait (FIFO)
    std::size_t max_keepalive_connections = 100;   // idle ones kept per host; 0: none kept
    double keepalive_expiry_s = 5;                 // an idle connection older than this is closed
    std::size_t max_response_bytes = 32 * 1024 * 1024;
    std::optional<std::string> ca_file;   // extra trust anchor, added to the system store
};

struct SendOptions {
    double connect_timeout_s = 5;   // resolve + TCP connect + TLS handshake
    double timeout_s = 600;         // the whole exchange, waiting for a free slot included
};

// Keep-alive connections of one client. An idle connection is reused by any request
// running in the execution context (io_context, thread pool) that opened it, whatever
// strand or thread the request runs on; when that context shuts down its idle
// connections are closed. At most max_connections_per_host connections (busy or idle)
// exist per host; further requests wait in FIFO order, and when the limit is reached
// the oldest idle connection of another context is closed to make room. At most
// max_keepalive_connections idle ones are kept per host, each for keepalive_expiry_s
// (checked whenever a request takes or returns a connection, and by close_idle()).
//
// Threads: every member may be called from any thread; each send() runs on a strand
//   of its own over its context's executor, so one pool serves any number of threads
//   and strands of any number of contexts.
//
// send() throws APITimeoutError on a time-out (either one; its text names the host, the
// limit and how far the exchange got: while the connection is being opened the step that
// did not answer, the name look-up included: "Request timed out: no connection to
// host:443 within 2 s (no answer to the name look-up of host)."; while waiting for the
// reply "Request timed out: no complete reply from host:443 within 600 s."; while waiting
// for a slot "Request timed out: no free connection to host:443 within 600 s (limit of
// 1000 connections per host, none free)."), APIConnectionError on a transport failure,
// APIResponseValidationError when the reply exceeds max_response_bytes, and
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
