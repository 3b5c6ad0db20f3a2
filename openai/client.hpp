// Asynchronous clients for OpenAI-compatible Chat Completions endpoints.
//
//     auto client = std::make_shared<vendrask::openai::AsyncOpenAI>(
//         vendrask::openai::ClientOptions{.api_key = key, .base_url = "https://host/v1"});
//     core::Json body = {{"model", "gpt-4o-mini"}, {"messages", messages}};
//     core::Json reply = co_await client->create_chat_completion(std::move(body));
//
// Name the body first, as here: GCC 12 does not compile a braced JSON value inside a
// co_await expression, and destroys a braced options record there twice.
//
// Calls are boost::asio awaitables. A client owns a keep-alive connection pool; create
// it once and share it. Idle connections are reused by calls from any strand or thread
// of the execution context that opened them (up to max_connections_per_host per host,
// max_keepalive_connections of them idle, each for keepalive_expiry_s).
//
// Threads: safe to share between any number of coroutines, strands and threads, of one
//   or several io_contexts; each call runs on a strand of its own over its caller's
//   io_context (time-out, exchange and cancellation serialised there). Exception:
//   AsyncAzureOpenAI::azure_deployment is set before the client is shared.
//
// Replies: a 2xx reply must be a JSON object within the nesting limit of core::loads,
// else APIResponseValidationError. A 2xx reply that holds an "error" object (or text)
// and no choices, as some gateways send when the provider behind them failed, raises
// the APIStatusError of the status named by error.code (e.g. 502 -> InternalServerError)
// with the provider's message and code; when the code names no HTTP error status the
// error is a plain APIStatusError with the reply's status. An error reply's body that is
// not text (binary, or with a content coding the client did not ask for) is described in
// errors by its content type, encoding, size and its first bytes escaped. A 2xx reply that
// is not a JSON object is model output: its error names the body's kind, type, size and
// the parser's position, never its content (hosts log error texts). Redirects are not
// followed: a 3xx reply raises APIStatusError "Error code: 3xx - redirect to '<Location>'
// not followed; <body description>", the Location shown without user name, password,
// query or fragment (" (query left out)" says a query was there), cut at 200 bytes and
// quoted with its control characters escaped; APIStatusError::headers() keeps it whole.
//
// Content codings: requests carry "Accept-Encoding: gzip, deflate" (a header of that
// name in default_headers or extra_headers replaces it); gzip and deflate replies are
// inflated, and max_response_bytes holds for the inflated body as for the received one
// (APIResponseValidationError beyond it).
//
// Transport: HTTP/1.1 over TCP, or TLS verified against the system trust store with
// SNI and host-name checks (never switched off; ClientOptions::ca_file only adds a
// trust anchor). Host names are looked up asynchronously (openai/resolver.hpp): the
// look-up counts against connect_timeout_s and timeout_s and ends on cancellation.
//
// Retries: a failed attempt is retried up to max_retries times (2 by default) when the
// reply is 408, 409, 429 or >= 500, or on connection errors and time-outs; a reply
// header "x-should-retry: true|false" overrides the status rule. The pause before a
// retry is the reply's retry-after-ms / retry-after (seconds or HTTP date) when that
// is above 0 and at most 60 s, else 0.5 s * 2^n (n = retries so far) capped at 8 s,
// times a random factor in [0.75, 1]: a longer wait asked for is not honoured. A call
// thus ends within (max_retries + 1) * timeout_s plus max_retries pauses of at most
// 60 s each (1,920 s with the defaults).
//
// Cancellation: cancelling the awaiting operation (cancellation slot, or a parallel
// group racing it) closes the connection in use, frees its pool slot at once and
// completes with boost::system::system_error(operation_aborted).
//
// Logging: logger "vendrask.openai", DEBUG per request and reply (method, address
// without credentials, model, attempt, status, latency), INFO per retry. Message
// contents and keys are never logged.
#pragma once

#include "core/json.hpp"
#include "openai/errors.hpp"
#include "openai/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::openai {

struct ClientOptions {
    std::optional<std::string> api_key;      // none -> OPENAI_API_KEY; still none -> core::RuntimeError
    std::optional<std::string> base_url;     // none -> OPENAI_BASE_URL, else "https://api.openai.com/v1"
    double timeout_s = 600;                  // total per attempt
    double connect_timeout_s = 5;
    int max_retries = 2;
    std::map<std::string, std::string> default_headers;   // sent with every request
    std::size_t max_response_bytes = 32 * 1024 * 1024;
    std::size_t max_connections_per_host = 1000;   // busy + idle; further calls wait for a slot
    std::size_t max_keepalive_connections = 100;   // idle connections kept per host (0: none)
    double keepalive_expiry_s = 5;                 // an idle connection older than this is closed
    std::optional<std::string> ca_file;      // extra trust anchor (PEM); verification is never off
};

struct RequestOptions {
    std::optional<double> timeout_s;         // none -> the client's
    std::optional<int> max_retries;          // none -> the client's
    std::map<std::string, std::string> extra_headers;   // override default headers of that name
};

// A Chat Completions request held by its caller in parts, read in place rather than
// copied into a body: what the agent runtime hands a client that overrides
// create_chat_completion (see the second form below). The body it stands for is body():
// the members of `fields` in their order, where
//   - "messages" (when `messages` is set) is a system message with the text `system`
//     (when set), followed by the items of the JSON array `messages`;
//   - "tools" (when `tools` is set) is the JSON array `tools`;
// and every other member, or a part left unset, is as `fields` holds it.
// The request only refers to its parts: they must outlive the call that reads it.
class ChatCompletionRequest {
public:
    ChatCompletionRequest(const core::Json& fields, const std::string* system, const core::Json* messages,
                          const core::Json* tools) noexcept
        : fields_(fields), system_(system), messages_(messages), tools_(tools) {}
    // A whole body, with no parts apart.
    explicit ChatCompletionRequest(const core::Json& body) noexcept : fields_(body) {}
    // A request refers to its fields: a temporary would be gone before the call reads it.
    ChatCompletionRequest(core::Json&&, const std::string*, const core::Json*, const core::Json*) = delete;
    explicit ChatCompletionRequest(core::Json&&) = delete;

    const core::Json& fields() const { return fields_; }
    const std::string* system() const { return system_; }
    const core::Json* messages() const { return messages_; }
    const core::Json* tools() const { return tools_; }

    // The body's "model" when it is a text, else empty.
    std::string_view model() const;
    // The number of entries of the body's "messages" (0 when it is not an array).
    std::size_t message_count() const;
    // The whole body as one JSON value (a copy of every part).
    core::Json body() const;

private:
    const core::Json& fields_;
    const std::string* system_ = nullptr;
    const core::Json* messages_ = nullptr;
    const core::Json* tools_ = nullptr;
};

class AsyncOpenAI : public std::enable_shared_from_this<AsyncOpenAI> {
public:
    // Throws core::RuntimeError when no key is given nor found in OPENAI_API_KEY, and
    // core::ValueError for a base address that is not an absolute http(s) URL or for
    // header names/values holding line breaks. Opens no connection.
    explicit AsyncOpenAI(ClientOptions options = {});
    virtual ~AsyncOpenAI();
    AsyncOpenAI(const AsyncOpenAI&) = delete;
    AsyncOpenAI& operator=(const AsyncOpenAI&) = delete;

    // The base address without a trailing slash, e.g. "https://api.openai.com/v1".
    const std::string& base_url() const;
    // First 16 lower-case hex characters of SHA-256 of the key: the only form in which
    // a key may be shown.
    std::string api_key_fingerprint() const;
    double timeout_s() const;
    int max_retries() const;

    // POST <base>/chat/completions with `body` (model, messages, tools, ...) and the
    // parsed reply object. Throws the errors of openai/errors.hpp.
    virtual boost::asio::awaitable<core::Json> create_chat_completion(core::Json body, RequestOptions options = {});

    // The same call for a request held in parts (see ChatCompletionRequest): the form
    // the agent runtime calls on a client that overrides create_chat_completion. An
    // adapter that overrides this form reads the transcript and the tool definitions
    // where the runtime keeps them; one that overrides only the form above gets the body
    // built once (request.body()) and passed to it. Every call reaches the form a
    // subclass overrides, whichever form the caller used; a subclass that overrides both
    // gets each call in the form it was made, and the base class's own version of either
    // sends it. The request and its parts must stay alive until the call completes (the
    // runtime keeps them in its own frame).
    virtual boost::asio::awaitable<core::Json> create_chat_completion(const ChatCompletionRequest& request,
                                                                      RequestOptions options = {});

    // The same call with the body already written as JSON text (the bytes
    // create_chat_completion would send for it); `model` is the body's "model". The text
    // goes out as it is, also from a subclass that overrides only the protected hooks
    // (request_target, add_auth_headers). A subclass that overrides
    // create_chat_completion (a native adapter) gets the text parsed and passed to its
    // override, so it still sees every call.
    // Compiler limit: telling the two kinds of subclass apart needs a GCC extension
    // (see overrides_create_chat_completion). Built with another compiler, every
    // subclass other than AsyncAzureOpenAI counts as overriding: a subclass that only
    // overrides the hooks then gets the text parsed and written again by
    // create_chat_completion, the same value in the library's own spelling (e.g. 1.50
    // goes out as 1.5, spaces between tokens dropped), not the text as written.
    boost::asio::awaitable<core::Json> create_chat_completion_text(std::string body, std::optional<std::string> model,
                                                                   RequestOptions options = {});

    // Whether either form of this object's create_chat_completion is a subclass's own (a
    // native adapter) rather than this class's, which sends the body as it is written.
    // Callers that hold a request as parts (the agent runtime) hand such a client a
    // ChatCompletionRequest, instead of text it would have to parse back. Exact with
    // GCC; with other compilers true for every subclass but AsyncAzureOpenAI (see the
    // compiler limit above), and a subclass that overrides only the second form then
    // gets the calls made in that form alone: calls with a body go to the endpoint.
    bool overrides_create_chat_completion() const;

    // One POST of JSON text to `path` (relative to the base address, e.g.
    // "/chat/completions"), with the same headers, retries and errors as above; returns
    // the 2xx reply unparsed.
    boost::asio::awaitable<HttpResponse> post_raw(std::string path, std::string body, RequestOptions options = {});

    // Closes idle keep-alive connections; the client stays usable.
    void close();
    std::size_t idle_connections() const;
    std::size_t open_connections() const;

    struct Resolved;   // implementation detail: the resolved settings

protected:
    AsyncOpenAI(std::shared_ptr<Resolved> resolved, std::string_view kind);

    // Origin-form target for an API path; `model` is the request's "model" when known.
    virtual std::string request_target(const std::string& path, const std::optional<std::string>& model) const;
    // Adds the authentication header.
    virtual void add_auth_headers(Headers& headers) const;

    const Resolved& resolved() const { return *resolved_; }

private:
    boost::asio::awaitable<HttpResponse> send_(std::string path, std::string body,
                                               std::optional<std::string> model, RequestOptions options);
    // Which form of create_chat_completion a subclass overrides (see above), told from
    // what this class's own forms are, noted by its constructor.
    void note_own_forms_() const;
    bool overrides_body_form_() const;
    bool overrides_request_form_() const;
    // Sends a chat completion body and reads the reply object.
    boost::asio::awaitable<core::Json> chat_completion_(std::string body, std::optional<std::string> model,
                                                        RequestOptions options);

    std::shared_ptr<Resolved> resolved_;
    std::unique_ptr<http::ConnectionPool> pool_;
};

struct AzureClientOptions {
    std::optional<std::string> api_key;          // none -> AZURE_OPENAI_API_KEY; still none -> core::RuntimeError
    std::optional<std::string> azure_endpoint;   // none -> AZURE_OPENAI_ENDPOINT; "https://<resource>.openai.azure.com"
    std::optional<std::string> api_version;      // none -> OPENAI_API_VERSION; still none -> core::RuntimeError
    std::optional<std::string> azure_deployment; // none -> each request's "model"
    double timeout_s = 600;
    double connect_timeout_s = 5;
    int max_retries = 2;
    std::map<std::string, std::string> default_headers;
    std::size_t max_response_bytes = 32 * 1024 * 1024;
    std::size_t max_connections_per_host = 1000;
    std::size_t max_keepalive_connections = 100;
    double keepalive_expiry_s = 5;
    std::optional<std::string> ca_file;
};

// Azure OpenAI: header "api-key", base address "<endpoint>/openai", Chat Completions at
// /openai/deployments/{deployment}/chat/completions?api-version=<version>, where the
// deployment is `azure_deployment` when set and else the request's "model" (path-encoded).
class AsyncAzureOpenAI : public AsyncOpenAI {
public:
    explicit AsyncAzureOpenAI(AzureClientOptions options);

    // The deployment used for every request; may be set after construction (before the
    // client is shared between threads).
    std::optional<std::string> azure_deployment;

    const std::string& api_version() const;
    const std::string& azure_endpoint() const;

protected:
    std::string request_target(const std::string& path, const std::optional<std::string>& model) const override;
    void add_auth_headers(Headers& headers) const override;
};

// Lower-case hex SHA-256 of `key`, cut to 16 characters.
std::string api_key_fingerprint(std::string_view key);

namespace detail {
// Pause before retry number `retries_so_far` + 1 (seconds), from the reply headers when
// they give a reasonable value, else exponential backoff with jitter. `jitter` in [0, 1]
// is the random draw (0 -> factor 1, 1 -> factor 0.75); `now` is the wall-clock time
// for HTTP dates.
double retry_delay_s(int retries_so_far, const Headers* reply_headers, double jitter, double now);
// Whether a reply with this status and headers may be retried (status rule, then the
// x-should-retry override).
bool should_retry_status(int status, const Headers& reply_headers);
// Whether a parsed 2xx reply is an error report: an "error" object or text and no
// non-empty "choices" list.
bool error_in_reply(const core::Json& reply);
}  // namespace detail

}  // namespace vendrask::openai
