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

#include <atomic>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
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

// One Chat Completions request, however its caller made it: from parts the caller keeps
// (the agent runtime: settings, system text, its own transcript, an agent's tools), from
// a whole JSON body, or from JSON text already written. It reads the same whichever way it
// was made: the model, every message as sent (the system message first when there is
// one), the tools, the other fields, the whole body() and the exact wire text(); what it
// reports always agrees with body(). It is what send_chat_completion (below) is handed.
//
// The body a request made from parts stands for is: the members of `fields` in their
// order, where
//   - "messages" (when `messages` is given) is a system message with the text `system`
//     (when given), followed by the items of `messages` when that is a JSON array;
//   - "tools" (when `tools` is given) is `tools`;
// a part whose member `fields` lacks is added after the members of `fields` ("messages",
// then "tools"); `system` without `messages` is not used; parts are not used when
// `fields` is not a JSON object.
//
// A request only refers to what it was made from: the caller keeps that alive while the
// request is read (the call forms of AsyncOpenAI keep it in their own frame). Made from
// text, the body is parsed (with the nesting limit of core::loads) the first time a reader
// other than text() needs it; text that is not JSON then raises core::ValueError there.
// Reading a request is safe from several threads at once.
class ChatCompletionRequest {
public:
    // From parts. `tools_text`, when not empty, is `tools` already written as compact
    // JSON text (the bytes of tools->dump() with invalid UTF-8 replaced); text() then
    // copies it rather than writing `tools` again.
    ChatCompletionRequest(const core::Json& fields, const std::string* system, const core::Json* messages,
                          const core::Json* tools, std::string_view tools_text = {}) noexcept;
    // From a whole body.
    explicit ChatCompletionRequest(const core::Json& body) noexcept : kind_(Kind::body), fields_(&body) {}
    // From JSON text: the bytes the request sends, as they are. `model`, when given, is
    // the text's "model", used to address the request (request_target) without reading
    // the text; the readers below read the text itself.
    static ChatCompletionRequest from_text(const std::string& text, std::optional<std::string> model = std::nullopt);

    // A request refers to what it is made from: a temporary would be gone before it is read.
    ChatCompletionRequest(core::Json&&, const std::string*, const core::Json*, const core::Json*,
                          std::string_view = {}) = delete;
    explicit ChatCompletionRequest(core::Json&&) = delete;
    static ChatCompletionRequest from_text(std::string&&, std::optional<std::string> = std::nullopt) = delete;
    ChatCompletionRequest(const ChatCompletionRequest&) = delete;
    ChatCompletionRequest& operator=(const ChatCompletionRequest&) = delete;
    ~ChatCompletionRequest();

    // The messages of the body as sent, the system message first when there is one;
    // indexable and iterable as const core::Json&. Empty when the body's "messages" is
    // not an array.
    class Messages {
    public:
        class const_iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = core::Json;
            using difference_type = std::ptrdiff_t;
            using pointer = const core::Json*;
            using reference = const core::Json&;
            const_iterator() = default;
            const core::Json& operator*() const { return (*list_)[index_]; }
            const core::Json* operator->() const { return &(*list_)[index_]; }
            const_iterator& operator++() {
                ++index_;
                return *this;
            }
            const_iterator operator++(int) {
                const_iterator before = *this;
                ++index_;
                return before;
            }
            friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

        private:
            friend class Messages;
            const_iterator(const Messages* list, std::size_t index) : list_(list), index_(index) {}
            const Messages* list_ = nullptr;
            std::size_t index_ = 0;
        };
        using iterator = const_iterator;
        using value_type = core::Json;

        std::size_t size() const { return (system_ ? 1 : 0) + (items_ ? items_->size() : 0); }
        bool empty() const { return size() == 0; }
        // std::out_of_range beyond size().
        const core::Json& operator[](std::size_t i) const;
        const core::Json& front() const { return (*this)[0]; }
        const_iterator begin() const { return {this, 0}; }
        const_iterator end() const { return {this, size()}; }

    private:
        friend class ChatCompletionRequest;
        Messages(const ChatCompletionRequest* request, bool system, const core::Json* items)
            : request_(request), system_(system), items_(items) {}
        const ChatCompletionRequest* request_;
        bool system_;                  // a system message made from `system` comes first
        const core::Json* items_;      // the other messages (a JSON array), or null
    };

    // The body's "model" when it is a text, else empty.
    std::string_view model() const;
    // The text of the first message when that is a system message ("role": "system")
    // whose content is a text; else empty.
    std::string_view system() const;
    // Every message as sent (see Messages), and their number.
    Messages messages() const;
    std::size_t message_count() const { return messages().size(); }
    // The body's "tools" as sent; a JSON null when the body has none.
    const core::Json& tools() const;
    // The body's member `name`, for any member but "messages" and "tools" (read those
    // with messages() and tools()); null when the body has no such member, and for those
    // two names.
    const core::Json* field(std::string_view name) const;
    // Calls f(key, value) for each member of the body but "messages" and "tools", in the
    // body's order.
    template <class F>
    void for_each_field(F&& f) const {
        const core::Json& object = source_();
        if (!object.is_object()) return;
        for (const auto& [key, value] : object.get_ref<const core::Json::object_t&>()) {
            if (key != "messages" && key != "tools") f(key, value);
        }
    }
    // The whole body as one JSON value (a copy of every part).
    core::Json body() const;
    // The bytes the base class sends: the text as given for a request made from text,
    // else the body written as compact JSON (invalid UTF-8 replaced). core::TypeError
    // when the body is not a JSON object (a request made from text is not checked).
    std::string text() const;

private:
    friend class AsyncOpenAI;
    enum class Kind { parts, body, text };
    ChatCompletionRequest(Kind kind, const std::string& text, std::optional<std::string> model) noexcept;

    // The value the body's members are read from: the fields, the body, or the parsed text.
    const core::Json& source_() const;
    // The system message made from `system` (made once, on first use).
    const core::Json& system_message_() const;
    // The parsed text (parsed once, on first use).
    const core::Json& parsed_() const;
    // The model used to address the request (request_target and the log line).
    std::optional<std::string> target_model_() const;

    Kind kind_ = Kind::parts;
    const core::Json* fields_ = nullptr;      // parts: the fields; body: the body
    const std::string* system_ = nullptr;
    const core::Json* messages_ = nullptr;
    const core::Json* tools_ = nullptr;
    std::string_view tools_text_;
    bool messages_in_fields_ = false;          // `fields` has the member the part goes to
    bool tools_in_fields_ = false;
    const std::string* text_ = nullptr;       // text: the bytes
    std::optional<std::string> text_model_;   // text: the "model" its caller named
    // What is made on first use: the system message (parts) or the parsed text (text).
    mutable std::atomic<const core::Json*> made_{nullptr};
    mutable std::unique_ptr<core::Json> made_value_;
    mutable std::mutex made_mutex_;
};

// The client. Its call forms (create_chat_completion with a body or a request,
// create_chat_completion_text) each make a ChatCompletionRequest and hand it to ONE
// protected virtual, send_chat_completion, whose own version writes the request's exact
// text (text() above: a call made with text sends those bytes as they are) and posts it.
// That function is the one extension point:
//
//   - An adapter (a host's own model behind this interface) derives through the protected
//     constructor AsyncOpenAI(NoEndpoint), which needs no key and opens no connection pool,
//     and overrides send_chat_completion to answer every call, whichever form its caller
//     used, with a Chat Completions reply object:
//
//         class AcmeAdapter : public vendrask::openai::AsyncOpenAI {
//         public:
//             AcmeAdapter() : AsyncOpenAI(NoEndpoint{}) {}
//
//         protected:
//             boost::asio::awaitable<vendrask::core::Json> send_chat_completion(
//                 const vendrask::openai::ChatCompletionRequest& request,
//                 vendrask::openai::RequestOptions) override {
//                 std::string prompt(request.system());
//                 for (const vendrask::core::Json& message : request.messages()) prompt += message.dump();
//                 vendrask::core::Json reply = {
//                     {"choices", {{{"message", {{"role", "assistant"}, {"content", prompt}}}}}}};
//                 co_return reply;
//             }
//         };
//
//   - A decorator (times, logs or changes a call, then sends it) overrides it too and
//     sends through this class's own version, which is reachable only by its qualified
//     name: `co_return co_await AsyncOpenAI::send_chat_completion(request, options);`. A
//     changed body is sent the same way, as a request made from it:
//     `const ChatCompletionRequest changed(body); co_return co_await
//     AsyncOpenAI::send_chat_completion(changed, options);`.
//   - A call through a public call form from inside send_chat_completion (even written
//     `AsyncOpenAI::create_chat_completion(...)`) is a new call on this client: it
//     re-enters the override. Use it for a call of its own (e.g. a second request), never
//     to send the call being answered, which would never end.
//   - A subclass that only overrides the protected hooks (request_target,
//     add_auth_headers) sends every request's exact text through them.
//
// The call forms are declared final: a subclass that still overrides one of them does not
// compile. Nothing here tells subclasses apart at run time.
class AsyncOpenAI : public std::enable_shared_from_this<AsyncOpenAI> {
public:
    // Throws core::RuntimeError when no key is given nor found in OPENAI_API_KEY, and
    // core::ValueError for a base address that is not an absolute http(s) URL or for
    // header names/values holding line breaks. Opens no connection.
    explicit AsyncOpenAI(ClientOptions options = {});
    virtual ~AsyncOpenAI();
    AsyncOpenAI(const AsyncOpenAI&) = delete;
    AsyncOpenAI& operator=(const AsyncOpenAI&) = delete;

    // The base address without a trailing slash, e.g. "https://api.openai.com/v1" (empty
    // for a client made without an endpoint).
    const std::string& base_url() const;
    // First 16 lower-case hex characters of SHA-256 of the key: the only form in which
    // a key may be shown.
    std::string api_key_fingerprint() const;
    double timeout_s() const;
    int max_retries() const;

    // POST <base>/chat/completions with `body` (model, messages, tools, ...) and the
    // parsed reply object. Throws the errors of openai/errors.hpp, and core::TypeError
    // when the body is not a JSON object.
    virtual boost::asio::awaitable<core::Json> create_chat_completion(core::Json body, RequestOptions options) final;
    boost::asio::awaitable<core::Json> create_chat_completion(core::Json body);

    // The same call for a request made by its caller (see ChatCompletionRequest), e.g.
    // from parts it keeps. The request and what it refers to must stay alive until the
    // call completes.
    virtual boost::asio::awaitable<core::Json> create_chat_completion(const ChatCompletionRequest& request,
                                                                      RequestOptions options) final;
    boost::asio::awaitable<core::Json> create_chat_completion(const ChatCompletionRequest& request);

    // The same call with the body already written as JSON text; `model` is the body's
    // "model" (it addresses the request without reading the text). The text goes out as
    // it is.
    boost::asio::awaitable<core::Json> create_chat_completion_text(std::string body, std::optional<std::string> model,
                                                                   RequestOptions options = {});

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

    // For an adapter that answers every call itself: no key, no base address, no
    // connection pool. This class's own send_chat_completion and post_raw then raise
    // core::RuntimeError (there is nowhere to send to).
    struct NoEndpoint {};
    explicit AsyncOpenAI(NoEndpoint);

    // Sends one Chat Completions request and returns the parsed reply object: every call
    // form comes here. This version writes request.text() and posts it to
    // <base>/chat/completions (request_target and add_auth_headers shape the request),
    // with retries and the errors above; the text is written before it returns, so the
    // request need not outlive the call from then on. See the class comment for
    // adapters and decorators.
    virtual boost::asio::awaitable<core::Json> send_chat_completion(const ChatCompletionRequest& request,
                                                                    RequestOptions options);

    // Origin-form target for an API path; `model` is the request's "model" when known.
    virtual std::string request_target(const std::string& path, const std::optional<std::string>& model) const;
    // Adds the authentication header.
    virtual void add_auth_headers(Headers& headers) const;

    const Resolved& resolved() const { return *resolved_; }

private:
    boost::asio::awaitable<HttpResponse> send_(std::string path, std::string body,
                                               std::optional<std::string> model, RequestOptions options);
    // Sends a chat completion body and reads the reply object.
    boost::asio::awaitable<core::Json> chat_completion_(std::string body, std::optional<std::string> model,
                                                        RequestOptions options);

    std::shared_ptr<Resolved> resolved_;
    std::unique_ptr<http::ConnectionPool> pool_;   // null without an endpoint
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
