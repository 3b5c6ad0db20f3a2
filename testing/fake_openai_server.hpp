// A scripted Chat Completions server for tests, benchmarks and offline demos.
//
// A real HTTP/1.1 server on 127.0.0.1 (port chosen by the OS) with keep-alive, plain
// or TLS, running on its own thread and io_context. Every request is recorded; the
// reply comes from, in this order: the queue of scripted replies (enqueue), the handler
// (set_handler), or else a 500 error "no scripted reply" marked "x-should-retry: false".
//
//     vendrask::testing::FakeOpenAIServer server;
//     server.enqueue(vendrask::testing::chat_completion_text("Olá!"));
//     server.enqueue(vendrask::testing::FakeResponse::rate_limited("1"));
//     auto client = std::make_shared<vendrask::openai::AsyncOpenAI>(
//         vendrask::openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url()});
//
// Faults (per reply): a delay before answering, a dropped connection (closed without a
// reply), a truncated body (Content-Length larger than what is sent, then close), a
// reset in the middle of the body (TCP RST) and a hang (no reply at all until the
// client closes or the server stops).
//
// Free of any test framework: usable by ordinary programs.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::testing {

struct FakeRequest {
    std::size_t index = 0;            // 0-based arrival order over the server's life
    std::size_t connection_id = 0;    // 1-based id of the TCP connection that carried it
    std::string method;
    std::string target;               // as sent, query included
    std::string path;                 // target without the query
    std::string query;                // after '?', empty when none
    std::vector<std::pair<std::string, std::string>> headers;   // names lower-case
    std::string body_text;
    core::Json body;                  // parsed body; null when empty or not JSON

    std::optional<std::string> header(std::string_view name) const;   // any case
};

enum class Fault {
    none,
    drop,       // close the connection without any reply
    truncate,   // send the headers with a Content-Length above the body, part of the body, close
    hang,       // never answer; the connection stays open until the client closes it
    reset,      // like truncate, then the connection is reset (RST) instead of closed
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                          // sent as is
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};        // wait before answering (other connections go on)
    Fault fault = Fault::none;
    bool close = false;                        // "Connection: close" and close after the reply

    // 2xx JSON reply.
    static FakeResponse json(const core::Json& body, int status = 200);
    // Any body with its content type.
    static FakeResponse raw(int status, std::string body, std::string content_type = "text/plain");
    // {"error": {"message": ..., "type": ..., "code": null}} with that status.
    static FakeResponse error(int status, std::string message, std::string type = "invalid_request_error");
    // 429 with "Retry-After: <retry_after>" (omitted when empty).
    static FakeResponse rate_limited(std::string retry_after = "1", std::string message = "Rate limit reached");
    static FakeResponse server_error(int status = 500, std::string message = "The server had an error");
    static FakeResponse dropped();
    // Sends `sent` bytes of a body announced as longer, then closes.
    static FakeResponse truncated(std::string sent = R"({"id": "chatcmpl-trunc", "choi)");
    static FakeResponse hang();
    // Sends the headers and `sent` bytes of a longer body, then resets the connection.
    static FakeResponse reset(std::string sent = R"({"id": "chatcmpl-reset", "choi)");

    FakeResponse& with_header(std::string name, std::string value);
    FakeResponse& with_delay(std::chrono::milliseconds d);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

struct FakeServerOptions {
    // Both set: TLS with this certificate chain and key (PEM files).
    std::optional<std::filesystem::path> cert_file;
    std::optional<std::filesystem::path> key_file;
    std::string base_path = "/v1";           // path part of base_url()
    std::string host_name = "127.0.0.1";     // host part of base_url() (the server listens on 127.0.0.1)
};

class FakeOpenAIServer {
public:
    // Listens and starts its thread; throws std::runtime_error when it cannot.
    explicit FakeOpenAIServer(FakeServerOptions options = {});
    ~FakeOpenAIServer();   // stop()
    FakeOpenAIServer(const FakeOpenAIServer&) = delete;
    FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/v1" (https when TLS; host and path from the options).
    std::string base_url() const;

    // Replaces the handler (thread-safe); it runs on the server thread, one call at a time.
    void set_handler(FakeHandler handler);
    // Scripted replies, used first and in order.
    void enqueue(FakeResponse response);
    void enqueue(const core::Json& chat_completion);
    void enqueue_all(std::vector<FakeResponse> responses);
    std::size_t queued() const;

    // Every request received so far (copies; thread-safe).
    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Blocks until at least n requests arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    std::size_t connections_accepted() const;
    // Connections closed by the client (end of stream seen by the server).
    std::size_t connections_closed_by_client() const;
    // Blocks until at least n connections were closed by the client; false on time-out.
    bool wait_for_client_closes(std::size_t n, std::chrono::milliseconds timeout) const;
    // Closes every open connection now (idle keep-alive ones included).
    void close_all_connections();

    // Stops accepting, closes every connection and joins the thread. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Chat Completions reply builders ----

struct Usage {
    int prompt_tokens = 10;
    int completion_tokens = 5;
    // total_tokens is their sum.
};

struct ToolCallSpec {
    std::string name;
    core::Json arguments = core::Json::object();   // sent as JSON text, as the API does
    std::string id;                                // "call_<n>" when empty
};

// {"id": "chatcmpl-...", "object": "chat.completion", "created": ..., "model": model,
//  "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
//  "finish_reason": "stop"}], "usage": {...}}
core::Json chat_completion_text(std::string_view text, Usage usage = {}, std::string_view model = "gpt-test");
// The same with message.content null, message.tool_calls (type "function") and
// finish_reason "tool_calls".
core::Json chat_completion_tool_calls(const std::vector<ToolCallSpec>& calls, Usage usage = {},
                                      std::string_view model = "gpt-test");

// One choice as the reply should carry it, for finish reasons and refusals:
//     chat_completion({.content = "Olá", .finish_reason = "length"})
//     chat_completion({.refusal = "I can't help with that."})
//     chat_completion({.content = std::nullopt, .finish_reason = "content_filter"})
struct ChoiceSpec {
    std::optional<std::string> content;           // message.content; null when none
    std::optional<std::string> refusal;           // message.refusal; null when none
    std::vector<ToolCallSpec> tool_calls;         // message.tool_calls, only when not empty
    std::optional<std::string> finish_reason = "stop";   // null when none
};
core::Json chat_completion(const ChoiceSpec& choice, Usage usage = {}, std::string_view model = "gpt-test");

}  // namespace vendrask::testing
