#include "openai/client.hpp"
#include "openai/resolver.hpp"

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "testing/chat_request_check.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/silent_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <type_traits>
#include <set>
#include <sstream>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::openai {
namespace {

namespace asio = boost::asio;
using core::Json;
using testing::FakeOpenAIServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one awaitable to completion on a fresh io_context and returns its value.
template <class T>
T run(std::function<asio::awaitable<T>()> make) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, make(), asio::use_future);
    io.run();
    return fut.get();
}

Json simple_body(std::string model = "gpt-test") {
    return Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "Olá"}}})}};
}

std::shared_ptr<AsyncOpenAI> client_for(const FakeOpenAIServer& server, ClientOptions o = {}) {
    if (!o.api_key) o.api_key = "sk-test-key";
    o.base_url = server.base_url();
    return std::make_shared<AsyncOpenAI>(std::move(o));
}

Json call(const std::shared_ptr<AsyncOpenAI>& client, Json body = simple_body(), RequestOptions options = {}) {
    return run<Json>([&]() { return client->create_chat_completion(body, options); });
}

// ---------------------------------------------------------------- happy path

TEST(AsyncOpenAITest, PostsChatCompletionWithHeadersAndBodyAndParsesReply) {
    FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("Olá, como posso ajudar?"));
    auto client = client_for(server, {.default_headers = {{"X-Tenant", "acme"}, {"X-Override", "default"}}});

    Json body = simple_body();
    body["temperature"] = 0.2;
    Json reply = call(client, body, {.extra_headers = {{"x-override", "extra"}}});

    EXPECT_EQ(reply["choices"][0]["message"]["content"], "Olá, como posso ajudar?");
    ASSERT_EQ(server.request_count(), 1u);
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-test-key");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(req.header("x-tenant"), "acme");
    EXPECT_EQ(req.header("x-override"), "extra");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.body["messages"][0]["content"], "Olá");   // UTF-8 kept intact
}

// The header's example, as written, inside a coroutine (run under the sanitizers too):
// the body is named before the co_await.
asio::awaitable<core::Json> header_example(std::string key, std::string base_url, core::Json messages) {
    auto client = std::make_shared<vendrask::openai::AsyncOpenAI>(
        vendrask::openai::ClientOptions{.api_key = key, .base_url = base_url});
    core::Json body = {{"model", "gpt-4o-mini"}, {"messages", messages}};
    core::Json reply = co_await client->create_chat_completion(std::move(body));
    co_return reply;
}

TEST(AsyncOpenAITest, TheHeadersExampleRunsInsideACoroutine) {
    FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("exemplo"));
    const Json messages = simple_body()["messages"];
    const Json reply =
        run<Json>([&]() { return header_example("sk-test-key", server.base_url(), messages); });
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "exemplo");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, (Json{{"model", "gpt-4o-mini"}, {"messages", messages}}));
}

TEST(AsyncOpenAITest, PostRawReturnsTheReplyUnparsed) {
    FakeOpenAIServer server;
    server.enqueue(FakeResponse::raw(200, R"({"ok": true})", "application/json").with_header("x-request-id", "r1"));
    auto client = client_for(server);
    auto reply = run<HttpResponse>([&]() { return client->post_raw("/embeddings", R"({"model": "m"})"); });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok": true})");
    EXPECT_EQ(reply.header("X-Request-Id"), "r1");
    EXPECT_EQ(server.requests().at(0).target, "/v1/embeddings");
}

// Client subclasses as hosts write them. Those that only override a protected hook shape
// the request and send its exact text.
class HeaderHookClient : public AsyncOpenAI {
public:
    using AsyncOpenAI::AsyncOpenAI;

protected:
    void add_auth_headers(Headers& headers) const override {
        AsyncOpenAI::add_auth_headers(headers);
        headers.emplace_back("X-Tenant", "acme");
    }
};

class TargetHookClient : public HeaderHookClient {
public:
    using HeaderHookClient::HeaderHookClient;

protected:
    std::string request_target(const std::string& path, const std::optional<std::string>& model) const override {
        return AsyncOpenAI::request_target(path, model) + "?tenant=acme";
    }
};

// A decorator: notes what it is handed, then sends it through the base class.
class DecoratorClient : public HeaderHookClient {
public:
    using HeaderHookClient::HeaderHookClient;
    std::vector<Json> bodies;
    std::vector<std::string> texts;
    std::vector<std::string> disagreements;

protected:
    asio::awaitable<Json> send_chat_completion(const ChatCompletionRequest& request, RequestOptions options) override {
        bodies.push_back(request.body());
        texts.push_back(request.text());
        disagreements.push_back(testing::request_disagreement(request));
        co_return co_await AsyncOpenAI::send_chat_completion(request, std::move(options));
    }
};

// An adapter: answers every call itself; it has no endpoint, key or pool.
class AnsweringAdapter : public AsyncOpenAI {
public:
    AnsweringAdapter() : AsyncOpenAI(NoEndpoint{}) {}
    std::vector<Json> bodies;
    std::vector<std::string> texts;
    std::vector<std::string> disagreements;

protected:
    asio::awaitable<Json> send_chat_completion(const ChatCompletionRequest& request, RequestOptions) override {
        bodies.push_back(request.body());
        texts.push_back(request.text());
        disagreements.push_back(testing::request_disagreement(request));
        co_return testing::chat_completion_text("adaptador");
    }
};

// Every call form can be called on a subclass's own type: overriding the one virtual
// hides none of them.
template <class Client>
concept HasEveryCallForm = requires(Client& client, Json body, const ChatCompletionRequest& request, std::string text) {
    client.create_chat_completion(body);
    client.create_chat_completion(body, RequestOptions{});
    client.create_chat_completion(request);
    client.create_chat_completion(request, RequestOptions{});
    client.create_chat_completion_text(text, std::nullopt);
    client.create_chat_completion_text(text, std::nullopt, RequestOptions{});
};
static_assert(HasEveryCallForm<AsyncOpenAI>);
static_assert(HasEveryCallForm<HeaderHookClient>);
static_assert(HasEveryCallForm<DecoratorClient>);
static_assert(HasEveryCallForm<AnsweringAdapter>);

// A body already written as text goes out byte for byte from every client that sends
// through the base class: plain, hook-only and decorating; an adapter is handed that
// same text.
TEST(AsyncOpenAITest, WrittenBodyTextGoesOutAsItIsFromEveryClientThatSendsIt) {
    // Not the library's own spelling (spaces, 1.50): a parse and a new write would change it.
    const std::string text = R"({"model": "gpt-test", "messages": [], "temperature": 1.50})";
    FakeOpenAIServer server;
    for (int i = 0; i < 4; ++i) server.enqueue(testing::chat_completion_text("ok"));
    ClientOptions options{.api_key = "sk-test-key", .base_url = server.base_url()};
    auto plain = std::make_shared<AsyncOpenAI>(options);
    auto header = std::make_shared<HeaderHookClient>(options);
    auto target = std::make_shared<TargetHookClient>(options);
    auto decorator = std::make_shared<DecoratorClient>(options);
    auto adapter = std::make_shared<AnsweringAdapter>();
    for (const std::shared_ptr<AsyncOpenAI>& client :
         std::vector<std::shared_ptr<AsyncOpenAI>>{plain, header, target, decorator, adapter}) {
        run<Json>([&]() { return client->create_chat_completion_text(text, "gpt-test"); });
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_EQ(request.body_text, text);
    EXPECT_EQ(requests[1].header("x-tenant"), "acme");
    EXPECT_EQ(requests[2].target, "/v1/chat/completions?tenant=acme");
    EXPECT_EQ(requests[3].header("x-tenant"), "acme");
    EXPECT_EQ(decorator->texts, std::vector<std::string>{text});
    EXPECT_EQ(decorator->bodies, std::vector<Json>{Json::parse(text)});
    EXPECT_EQ(adapter->texts, std::vector<std::string>{text});
    EXPECT_EQ(adapter->bodies, std::vector<Json>{Json::parse(text)});
}

// A request reads the same whichever way it was made, and every reader agrees with the
// body: made from parts, from the body those parts stand for, and from its text.
TEST(ChatCompletionRequestTest, EveryReaderAgreesWithTheBodyOnEveryPath) {
    // It refers to what it is made from, so it cannot be made from a temporary, nor copied.
    static_assert(!std::is_constructible_v<ChatCompletionRequest, Json&&>);
    static_assert(!std::is_constructible_v<ChatCompletionRequest, Json&&, const std::string*, const Json*, const Json*>);
    static_assert(std::is_constructible_v<ChatCompletionRequest, const Json&>);
    static_assert(!std::is_copy_constructible_v<ChatCompletionRequest>);

    const std::string system = "Seja breve.";
    const std::string empty_system;
    const std::string bad_utf8_system = std::string("ol\xC3\xA1 \xFF fim\x01\n\"", 12);
    const Json transcript =
        Json::parse(R"([{"role": "user", "content": "oi"}, {"role": "assistant", "content": "olá"}])");
    const Json not_a_list = "texto";
    const Json tools = Json::parse(R"([{"type": "function", "function": {"name": "f"}}])");
    const std::string tools_text = tools.dump();
    struct Case {
        const char* name;
        Json fields;
        const std::string* system;
        const Json* messages;
        const Json* tools;
        std::string_view tools_text;
        Json body;   // what the parts stand for
    };
    const Case cases[] = {
        {"system text, transcript and tools where the fields hold them",
         Json::parse(R"({"model": "m", "messages": null, "tools": null, "temperature": 0.5})"), &system, &transcript,
         &tools, tools_text,
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": "Seja breve."},)"
                     R"( {"role": "user", "content": "oi"}, {"role": "assistant", "content": "olá"}],)"
                     R"( "tools": [{"type": "function", "function": {"name": "f"}}], "temperature": 0.5})")},
        {"no system text, tools written by the request",
         Json::parse(R"({"model": "m", "messages": null, "tools": null})"), nullptr, &transcript, &tools, {},
         Json::parse(R"({"model": "m", "messages": [{"role": "user", "content": "oi"},)"
                     R"( {"role": "assistant", "content": "olá"}], "tools": [{"type": "function", "function": {"name": "f"}}]})")},
        {"empty system text", Json::parse(R"({"model": "m", "messages": null})"), &empty_system, &transcript, nullptr,
         {},
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": ""},)"
                     R"( {"role": "user", "content": "oi"}, {"role": "assistant", "content": "olá"}]})")},
        {"transcript that is not a list", Json::parse(R"({"model": "m", "messages": null})"), &system, &not_a_list,
         nullptr, {}, Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": "Seja breve."}]})")},
        {"fields without the members the parts go to", Json::parse(R"({"model": "m", "seed": 7})"), &system,
         &transcript, &tools, tools_text,
         Json::parse(R"({"model": "m", "seed": 7, "messages": [{"role": "system", "content": "Seja breve."},)"
                     R"( {"role": "user", "content": "oi"}, {"role": "assistant", "content": "olá"}],)"
                     R"( "tools": [{"type": "function", "function": {"name": "f"}}]})")},
        {"fields that replace messages and tools themselves (no parts)",
         Json::parse(R"({"model": "outro", "messages": [1, {"role": "system", "content": "x"}], "tools": null})"),
         &system, nullptr, nullptr, {},
         Json::parse(R"({"model": "outro", "messages": [1, {"role": "system", "content": "x"}], "tools": null})")},
        {"a whole body with its system message first",
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": "s"}, {"role": "user",)"
                     R"( "content": "u"}], "tools": [], "n": 1})"),
         nullptr, nullptr, nullptr, {},
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": "s"}, {"role": "user",)"
                     R"( "content": "u"}], "tools": [], "n": 1})")},
        {"messages that are not a list, a model that is not a text",
         Json::parse(R"({"model": 7, "messages": "x"})"), nullptr, nullptr, nullptr, {},
         Json::parse(R"({"model": 7, "messages": "x"})")},
        {"a system message whose content is not a text",
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": [{"type": "text", "text": "a"}]}]})"),
         nullptr, nullptr, nullptr, {},
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": [{"type": "text", "text": "a"}]}]})")},
        {"system text with quotes, controls and bad UTF-8", Json::parse(R"({"model": "m", "messages": null})"),
         &bad_utf8_system, &transcript, nullptr, {},
         Json::parse(R"({"model": "m", "messages": [{"role": "system", "content": "x"},)"
                     R"( {"role": "user", "content": "oi"}, {"role": "assistant", "content": "olá"}]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChatCompletionRequest parts(c.fields, c.system, c.messages, c.tools, c.tools_text);
        Json expected = c.body;
        if (c.system == &bad_utf8_system) expected["messages"][0]["content"] = bad_utf8_system;
        const Json body = parts.body();
        EXPECT_EQ(body, expected);
        EXPECT_EQ(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  expected.dump(-1, ' ', false, Json::error_handler_t::replace));   // member order kept
        const std::string text = parts.text();
        EXPECT_EQ(text, body.dump(-1, ' ', false, Json::error_handler_t::replace));

        const ChatCompletionRequest whole(body);
        const auto written = ChatCompletionRequest::from_text(text);
        EXPECT_EQ(whole.text(), text);
        EXPECT_EQ(written.text(), text);
        EXPECT_EQ(whole.body(), body);
        for (const ChatCompletionRequest* request : {&parts, &whole, &written}) {
            EXPECT_EQ(testing::request_disagreement(*request), "");
            EXPECT_EQ(request->model(), parts.model());
            EXPECT_EQ(request->message_count(), parts.message_count());
            EXPECT_EQ(request->tools(), parts.tools());
        }
        // Text with invalid UTF-8 is written replaced: what the text reads is that.
        if (c.system != &bad_utf8_system) {
            EXPECT_EQ(written.body(), body);
            EXPECT_EQ(written.system(), parts.system());
        }
    }

    // Parts read where the runtime keeps them, not copies.
    const Json fields = Json::parse(R"({"model": "m", "messages": null, "tools": null})");
    const ChatCompletionRequest parts(fields, &system, &transcript, &tools);
    EXPECT_EQ(parts.system().data(), system.data());
    EXPECT_EQ(&parts.messages()[1], &transcript[0]);
    EXPECT_EQ(&parts.tools(), &tools);
    EXPECT_THROW(parts.messages()[3], std::out_of_range);
    EXPECT_EQ(parts.messages().front(), Json::parse(R"({"role": "system", "content": "Seja breve."})"));

    // Fields that are not an object take no parts; such a body has no text to send.
    const Json not_object = Json::array({1});
    const ChatCompletionRequest odd(not_object, &system, &transcript, &tools);
    EXPECT_EQ(odd.body(), not_object);
    EXPECT_EQ(odd.message_count(), 0u);
    EXPECT_EQ(odd.system(), "");
    EXPECT_EQ(odd.tools(), nullptr);
    EXPECT_EQ(testing::request_disagreement(odd), "");
    EXPECT_THROW(odd.text(), core::TypeError);
    EXPECT_THROW(ChatCompletionRequest(not_object).text(), core::TypeError);

    // Text goes out as it is; what is not JSON is refused only when it is read.
    const std::string not_json = "{not json";
    const auto broken = ChatCompletionRequest::from_text(not_json, "m");
    EXPECT_EQ(broken.text(), not_json);
    EXPECT_THROW(broken.body(), core::ValueError);
    EXPECT_THROW(broken.model(), core::ValueError);
}

// The three call forms reach the one extension point: a decorator and an adapter see
// every call, whichever form its caller used, and the same bytes reach the endpoint
// from every client that sends.
TEST(AsyncOpenAITest, EveryCallFormReachesSendChatCompletion) {
    FakeOpenAIServer server;
    for (int i = 0; i < 9; ++i) server.enqueue(testing::chat_completion_text("ok"));
    const ClientOptions options{.api_key = "sk-test-key", .base_url = server.base_url()};
    const Json fields = Json::parse(R"({"model": "gpt-test", "messages": null, "temperature": 1.5})");
    const std::string system = "Seja breve.";
    const Json messages = Json::parse(R"([{"role": "user", "content": "oi"}])");
    const ChatCompletionRequest parts(fields, &system, &messages, nullptr);
    const Json body = parts.body();
    const std::string text = body.dump();

    // The three ways in: a body, a request made by the caller, written text.
    auto call_all = [&](const std::shared_ptr<AsyncOpenAI>& client) {
        run<Json>([&]() { return client->create_chat_completion(body); });
        run<Json>([&]() { return client->create_chat_completion(parts); });
        run<Json>([&]() { return client->create_chat_completion_text(text, "gpt-test"); });
    };
    auto plain = std::make_shared<AsyncOpenAI>(options);
    auto hook = std::make_shared<HeaderHookClient>(options);
    auto decorator = std::make_shared<DecoratorClient>(options);
    auto adapter = std::make_shared<AnsweringAdapter>();
    for (const std::shared_ptr<AsyncOpenAI>& client :
         std::vector<std::shared_ptr<AsyncOpenAI>>{plain, hook, decorator, adapter}) {
        call_all(client);
    }
    EXPECT_EQ(decorator->bodies, std::vector<Json>(3, body));
    EXPECT_EQ(decorator->texts, std::vector<std::string>(3, text));
    EXPECT_EQ(decorator->disagreements, std::vector<std::string>(3, ""));
    EXPECT_EQ(adapter->bodies, std::vector<Json>(3, body));
    EXPECT_EQ(adapter->texts, std::vector<std::string>(3, text));
    EXPECT_EQ(adapter->disagreements, std::vector<std::string>(3, ""));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 9u);
    for (const auto& request : requests) EXPECT_EQ(request.body_text, text);
}

// An adapter that changes the body sends it through the base class as a request made
// from it, on every path, once per call.
class ChangingAdapter : public AsyncOpenAI {
public:
    using AsyncOpenAI::AsyncOpenAI;
    int entries = 0;

protected:
    asio::awaitable<Json> send_chat_completion(const ChatCompletionRequest& request, RequestOptions options) override {
        ++entries;
        Json body = request.body();
        body["metadata"] = Json{{"tenant", "acme"}};
        const ChatCompletionRequest changed(body);
        co_return co_await AsyncOpenAI::send_chat_completion(changed, std::move(options));
    }
};

// One that calls a public call form from inside its override makes a new call on
// itself: the form re-enters the override (here the changed body tells the second
// entry to send).
class ReenteringAdapter : public AsyncOpenAI {
public:
    using AsyncOpenAI::AsyncOpenAI;
    int entries = 0;

protected:
    asio::awaitable<Json> send_chat_completion(const ChatCompletionRequest& request, RequestOptions options) override {
        ++entries;
        if (request.field("metadata")) co_return co_await AsyncOpenAI::send_chat_completion(request, std::move(options));
        Json body = request.body();
        body["metadata"] = Json{{"tenant", "acme"}};
        co_return co_await AsyncOpenAI::create_chat_completion(std::move(body), std::move(options));
    }
};

TEST(AsyncOpenAITest, AnAdapterSendsAChangedBodyThroughTheBaseOnEveryPath) {
    FakeOpenAIServer server;
    for (int i = 0; i < 6; ++i) server.enqueue(testing::chat_completion_text("ok"));
    const ClientOptions options{.api_key = "sk-test-key", .base_url = server.base_url()};
    const Json fields = Json::parse(R"({"model": "gpt-test", "messages": null})");
    const Json messages = Json::parse(R"([{"role": "user", "content": "oi"}])");
    const ChatCompletionRequest parts(fields, nullptr, &messages, nullptr);
    const Json body = parts.body();
    Json changed = body;
    changed["metadata"] = Json{{"tenant", "acme"}};

    auto changing = std::make_shared<ChangingAdapter>(options);
    auto reentering = std::make_shared<ReenteringAdapter>(options);
    for (const std::shared_ptr<AsyncOpenAI>& client : std::vector<std::shared_ptr<AsyncOpenAI>>{changing, reentering}) {
        EXPECT_EQ(run<Json>([&]() { return client->create_chat_completion(body); })["choices"][0]["message"]["content"],
                  "ok");
        run<Json>([&]() { return client->create_chat_completion(parts); });
        run<Json>([&]() { return client->create_chat_completion_text(body.dump(), "gpt-test"); });
    }
    EXPECT_EQ(changing->entries, 3);
    EXPECT_EQ(reentering->entries, 6);   // each call entered twice: the public form is a call of its own
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.body, changed);
        EXPECT_EQ(request.body_text, changed.dump());
    }
}

// An adapter needs no key and opens no connection pool; the base class, without an
// endpoint, refuses to send.
class NoEndpointForwarder : public AsyncOpenAI {
public:
    NoEndpointForwarder() : AsyncOpenAI(NoEndpoint{}) {}

protected:
    asio::awaitable<Json> send_chat_completion(const ChatCompletionRequest& request, RequestOptions options) override {
        co_return co_await AsyncOpenAI::send_chat_completion(request, std::move(options));
    }
};

TEST(AsyncOpenAITest, AnAdapterNeedsNoKeyAndOpensNoPool) {
    testing::EnvGuard env;
    env.unset("OPENAI_API_KEY");
    env.unset("OPENAI_BASE_URL");
    auto adapter = std::make_shared<AnsweringAdapter>();
    EXPECT_EQ(adapter->base_url(), "");
    EXPECT_EQ(adapter->open_connections(), 0u);
    EXPECT_EQ(adapter->idle_connections(), 0u);
    adapter->close();
    const Json reply = run<Json>([&]() { return adapter->create_chat_completion(simple_body()); });
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "adaptador");

    auto forwarder = std::make_shared<NoEndpointForwarder>();
    try {
        run<Json>([&]() { return forwarder->create_chat_completion(simple_body()); });
        ADD_FAILURE() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("without an endpoint"));
    }
    EXPECT_THROW(run<HttpResponse>([&]() { return forwarder->post_raw("/embeddings", "{}"); }), core::RuntimeError);
}

// The library is loaded by its versioned name (its SONAME): a host built against an
// older interface fails to load instead of calling the wrong function.
TEST(AsyncOpenAITest, TheLibraryIsLoadedByItsVersionedName) {
    Dl_info info{};
    void* address = nullptr;
    const auto function = &api_key_fingerprint;
    std::memcpy(&address, &function, sizeof address);
    ASSERT_NE(dladdr(address, &info), 0);
    const std::string file = std::filesystem::path(info.dli_fname).filename().string();
    EXPECT_EQ(file, "libvendrask_openai.so." VENDRASK_SOVERSION);
}

TEST(AsyncOpenAITest, ReplyJsonKeepsTheNestingLimit) {
    HttpResponse deep{.status = 200, .headers = {}, .body = std::string(50000, '[') + std::string(50000, ']')};
    EXPECT_THROW(deep.json(), core::ValueError);
    HttpResponse after_nul{.status = 200, .headers = {}, .body = std::string("{}\0{}", 5)};
    EXPECT_THROW(after_nul.json(), core::ValueError);
    HttpResponse fine{.status = 200, .headers = {}, .body = R"({"a": [1, {"b": null}]})"};
    EXPECT_EQ(fine.json()["a"][1]["b"], nullptr);
}

TEST(AsyncOpenAITest, BaseAddressWithoutPathAndWithTrailingSlash) {
    FakeOpenAIServer server({.base_path = "/"});
    server.enqueue(testing::chat_completion_text("ok"));
    auto client = std::make_shared<AsyncOpenAI>(ClientOptions{.api_key = "k", .base_url = server.base_url()});
    EXPECT_EQ(client->base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
    call(client);
    EXPECT_EQ(server.requests().at(0).target, "/chat/completions");
}

// ---------------------------------------------------------------- construction

TEST(AsyncOpenAITest, KeyAndBaseAddressFromEnvironment) {
    testing::EnvGuard env;
    env.unset("OPENAI_API_KEY");
    env.unset("OPENAI_BASE_URL");
    EXPECT_THROW(AsyncOpenAI(ClientOptions{}), core::RuntimeError);

    env.set("OPENAI_API_KEY", "sk-env");
    AsyncOpenAI from_env;
    EXPECT_EQ(from_env.base_url(), "https://api.openai.com/v1");
    EXPECT_EQ(from_env.api_key_fingerprint(), api_key_fingerprint("sk-env"));

    env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v2/");
    EXPECT_EQ(AsyncOpenAI().base_url(), "http://127.0.0.1:9/v2");
    env.set("OPENAI_BASE_URL", "");   // empty counts as unset
    EXPECT_EQ(AsyncOpenAI().base_url(), "https://api.openai.com/v1");

    // An explicit option wins over the environment.
    AsyncOpenAI explicit_client({.api_key = "sk-explicit", .base_url = "http://example.test/v1"});
    EXPECT_EQ(explicit_client.api_key_fingerprint(), api_key_fingerprint("sk-explicit"));
    EXPECT_EQ(explicit_client.base_url(), "http://example.test/v1");
}

TEST(AsyncOpenAITest, FingerprintIsFirst16HexOfSha256) {
    EXPECT_EQ(api_key_fingerprint("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(api_key_fingerprint(""), "e3b0c44298fc1c14");
}

TEST(AsyncOpenAITest, RefusesBadSettings) {
    struct Case {
        const char* name;
        ClientOptions options;
    };
    const Case cases[] = {
        {"ftp scheme", {.api_key = "k", .base_url = "ftp://host/v1"}},
        {"relative", {.api_key = "k", .base_url = "/v1"}},
        {"no host", {.api_key = "k", .base_url = "http:///v1"}},
        {"credentials in address", {.api_key = "k", .base_url = "https://user:pw@host/v1"}},
        {"header injection", {.api_key = "k", .base_url = "http://h/v1", .default_headers = {{"X-A", "a\r\nX-B: b"}}}},
        {"bad header name", {.api_key = "k", .base_url = "http://h/v1", .default_headers = {{"X A", "a"}}}},
        {"key with line break", {.api_key = "k\r\nX-Evil: 1", .base_url = "http://h/v1"}},
        {"zero timeout", {.api_key = "k", .base_url = "http://h/v1", .timeout_s = 0}},
        {"NaN connect timeout", {.api_key = "k", .base_url = "http://h/v1", .connect_timeout_s = std::nan("")}},
        {"negative idle expiry", {.api_key = "k", .base_url = "http://h/v1", .keepalive_expiry_s = -1}},
        {"infinite idle expiry", {.api_key = "k", .base_url = "http://h/v1", .keepalive_expiry_s = HUGE_VAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            AsyncOpenAI client(c.options);
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_THAT(e.what(), Not(HasSubstr("pw")));
            EXPECT_THAT(e.what(), Not(HasSubstr("X-Evil")));
        }
    }
}

TEST(AsyncOpenAITest, ExtraHeaderWithLineBreakIsRefusedBeforeSending) {
    FakeOpenAIServer server;
    auto client = client_for(server);
    EXPECT_THROW(call(client, simple_body(), {.extra_headers = {{"X-A", "a\nb"}}}), core::ValueError);
    EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------- Azure

TEST(AsyncAzureOpenAITest, DeploymentPathApiVersionAndKeyHeader) {
    FakeOpenAIServer server({.base_path = ""});
    for (int i = 0; i < 3; ++i) server.enqueue(testing::chat_completion_text("ok"));
    auto client = std::make_shared<AsyncAzureOpenAI>(
        AzureClientOptions{.api_key = "azure-key", .azure_endpoint = server.base_url() + "/", .api_version = "2024-06-01"});
    EXPECT_EQ(client->base_url(), server.base_url() + "/openai");
    EXPECT_FALSE(client->azure_deployment.has_value());

    call(client, simple_body("gpt-4o"));                  // deployment from the model
    call(client, simple_body("team/model v2"));           // encoded into one path segment
    client->azure_deployment = "prod-deploy";             // recorded after construction
    call(client, simple_body("gpt-4o"));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/openai/deployments/gpt-4o/chat/completions?api-version=2024-06-01");
    EXPECT_EQ(reqs[1].path, "/openai/deployments/team%2Fmodel%20v2/chat/completions");
    EXPECT_EQ(reqs[2].path, "/openai/deployments/prod-deploy/chat/completions");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.query, "api-version=2024-06-01");
        EXPECT_EQ(r.header("api-key"), "azure-key");
        EXPECT_FALSE(r.header("authorization").has_value());
    }
}

TEST(AsyncAzureOpenAITest, SettingsFromEnvironmentAndMissingOnes) {
    testing::EnvGuard env;
    env.unset("AZURE_OPENAI_API_KEY");
    env.unset("AZURE_OPENAI_ENDPOINT");
    env.unset("OPENAI_API_VERSION");
    EXPECT_THROW(AsyncAzureOpenAI({.azure_endpoint = "https://r.openai.azure.com", .api_version = "v"}),
                 core::RuntimeError);
    EXPECT_THROW(AsyncAzureOpenAI({.api_key = "k", .azure_endpoint = "https://r.openai.azure.com"}),
                 core::RuntimeError);
    EXPECT_THROW(AsyncAzureOpenAI({.api_key = "k", .api_version = "v"}), core::RuntimeError);
    env.set("AZURE_OPENAI_API_KEY", "k");
    env.set("AZURE_OPENAI_ENDPOINT", "https://r.openai.azure.com");
    env.set("OPENAI_API_VERSION", "2024-02-01");
    AsyncAzureOpenAI client({.azure_deployment = "d"});
    EXPECT_EQ(client.base_url(), "https://r.openai.azure.com/openai");
    EXPECT_EQ(client.api_version(), "2024-02-01");
    EXPECT_EQ(client.azure_deployment, "d");
}

TEST(AsyncAzureOpenAITest, NoDeploymentAndNoModelIsAClearError) {
    FakeOpenAIServer server;
    auto client = std::make_shared<AsyncAzureOpenAI>(
        AzureClientOptions{.api_key = "k", .azure_endpoint = server.base_url(), .api_version = "v"});
    EXPECT_THROW(call(client, Json{{"messages", Json::array()}}), core::ValueError);
    EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------- retry rules

TEST(RetryRulesTest, DelayFromHeadersOrBackoff) {
    const double now = 1'700'000'000.0;
    auto http_date = [](double t) {
        std::time_t tt = static_cast<std::time_t>(t);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&tt));
        return std::string(buf);
    };
    struct Case {
        const char* name;
        int retries;
        std::optional<Headers> headers;
        double jitter;
        double expected;
    };
    const Case cases[] = {
        {"first backoff", 0, std::nullopt, 0.0, 0.5},
        {"second backoff", 1, std::nullopt, 0.0, 1.0},
        {"backoff capped at 8 s", 6, std::nullopt, 0.0, 8.0},
        {"full jitter takes a quarter off", 1, std::nullopt, 1.0, 0.75},
        {"retry-after-ms", 0, Headers{{"retry-after-ms", "1500"}}, 0.0, 1.5},
        {"retry-after seconds", 3, Headers{{"retry-after", "2"}}, 0.0, 2.0},
        {"retry-after fractional", 0, Headers{{"Retry-After", "0.25"}}, 0.0, 0.25},
        {"retry-after-ms wins over retry-after", 0, Headers{{"retry-after", "9"}, {"retry-after-ms", "20"}}, 0.0, 0.02},
        {"bad retry-after-ms falls back to retry-after", 0, Headers{{"retry-after-ms", "soon"}, {"retry-after", "3"}},
         0.0, 3.0},
        {"HTTP date", 0, Headers{{"retry-after", http_date(now + 10)}}, 0.0, 10.0},
        {"HTTP date in the past", 1, Headers{{"retry-after", http_date(now - 10)}}, 0.0, 1.0},
        {"above 60 s ignored", 0, Headers{{"retry-after", "120"}}, 0.0, 0.5},
        {"zero ignored", 1, Headers{{"retry-after", "0"}}, 0.0, 1.0},
        {"negative ignored", 0, Headers{{"retry-after-ms", "-5"}}, 0.0, 0.5},
        {"garbage ignored", 0, Headers{{"retry-after", "soon"}}, 0.0, 0.5},
        {"exactly 60 s kept", 0, Headers{{"retry-after", "60"}}, 0.0, 60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Headers* h = c.headers ? &*c.headers : nullptr;
        EXPECT_NEAR(detail::retry_delay_s(c.retries, h, c.jitter, now), c.expected, 1e-9);
    }
}

TEST(RetryRulesTest, StatusRuleAndOverride) {
    struct Case {
        int status;
        Headers headers;
        bool expected;
    };
    const Case cases[] = {
        {408, {}, true},  {409, {}, true},  {429, {}, true},  {500, {}, true},   {503, {}, true},
        {400, {}, false}, {401, {}, false}, {404, {}, false}, {422, {}, false},
        {400, {{"x-should-retry", "true"}}, true},
        {503, {{"x-should-retry", "false"}}, false},
        {503, {{"X-Should-Retry", "maybe"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(detail::should_retry_status(c.status, c.headers), c.expected);
    }
}

// ---------------------------------------------------------------- retries on the wire

enum class Outcome { ok, status_error, connection_error, timeout };

struct WireCase {
    const char* name;
    std::vector<FakeResponse> script;
    int max_retries;
    double timeout_s;
    Outcome outcome;
    std::size_t attempts;
    int status = 0;                   // for status errors
    std::string message_part = "";    // for errors: part of what()
};

class RetryOnTheWireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(RetryOnTheWireTest, AttemptsAndOutcome) {
    const auto& c = GetParam();
    FakeOpenAIServer server;
    server.enqueue_all(c.script);
    auto client = client_for(server, {.timeout_s = c.timeout_s, .max_retries = c.max_retries});
    try {
        Json reply = call(client);
        EXPECT_EQ(c.outcome, Outcome::ok);
        EXPECT_EQ(reply["object"], "chat.completion");
    } catch (const APITimeoutError& e) {
        EXPECT_EQ(c.outcome, Outcome::timeout) << e.what();
        EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    } catch (const APIConnectionError& e) {
        EXPECT_EQ(c.outcome, Outcome::connection_error) << e.what();
        EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    } catch (const APIStatusError& e) {
        EXPECT_EQ(c.outcome, Outcome::status_error) << e.what();
        EXPECT_EQ(e.status_code(), c.status);
        EXPECT_THAT(e.what(), HasSubstr(c.message_part));
        EXPECT_THAT(e.message(), HasSubstr(c.message_part));
    }
    EXPECT_EQ(server.request_count(), c.attempts);
}

FakeResponse ok_reply() { return FakeResponse::json(testing::chat_completion_text("ok")); }
FakeResponse with(FakeResponse r, std::string name, std::string value) {
    r.with_header(std::move(name), std::move(value));
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryOnTheWireTest,
    ::testing::Values(
        WireCase{"ok", {ok_reply()}, 2, 10, Outcome::ok, 1},
        WireCase{"429 with retry-after-ms then ok",
                 {with(FakeResponse::rate_limited(""), "retry-after-ms", "5"), ok_reply()}, 2, 10, Outcome::ok, 2},
        WireCase{"503 then ok (backoff)", {FakeResponse::server_error(503), ok_reply()}, 2, 10, Outcome::ok, 2},
        WireCase{"408 then 409 then ok",
                 {with(FakeResponse::error(408, "slow"), "retry-after-ms", "1"),
                  with(FakeResponse::error(409, "busy"), "retry-after-ms", "1"), ok_reply()},
                 2, 10, Outcome::ok, 3},
        WireCase{"400 not retried", {FakeResponse::error(400, "Invalid 'messages'"), ok_reply()}, 2, 10,
                 Outcome::status_error, 1, 400, "Invalid 'messages'"},
        WireCase{"400 retried when the server says so",
                 {with(with(FakeResponse::error(400, "x"), "x-should-retry", "true"), "retry-after-ms", "1"), ok_reply()},
                 2, 10, Outcome::ok, 2},
        WireCase{"503 not retried when the server says so",
                 {with(FakeResponse::server_error(503, "overloaded"), "x-should-retry", "false"), ok_reply()}, 2, 10,
                 Outcome::status_error, 1, 503, "overloaded"},
        WireCase{"429 exhausts the retries",
                 {FakeResponse::rate_limited("0.001", "Rate limit reached for gpt-test"),
                  FakeResponse::rate_limited("0.001", "Rate limit reached for gpt-test"),
                  FakeResponse::rate_limited("0.001", "Rate limit reached for gpt-test"), ok_reply()},
                 2, 10, Outcome::status_error, 3, 429, "Rate limit reached for gpt-test"},
        WireCase{"no retries allowed", {with(FakeResponse::server_error(500, "boom"), "retry-after-ms", "1"), ok_reply()},
                 0, 10, Outcome::status_error, 1, 500, "boom"},
        WireCase{"dropped connection then ok", {FakeResponse::dropped(), ok_reply()}, 1, 10, Outcome::ok, 2},
        WireCase{"dropped connection every time", {FakeResponse::dropped(), FakeResponse::dropped(), ok_reply()}, 1, 10,
                 Outcome::connection_error, 2, 0, "Connection error"},
        WireCase{"truncated body", {FakeResponse::truncated(), ok_reply()}, 0, 10, Outcome::connection_error, 1, 0,
                 "cut short"},
        WireCase{"hang times out", {FakeResponse::hang(), ok_reply()}, 0, 0.3, Outcome::timeout, 1, 0, "timed out"},
        WireCase{"hang then ok after a retry", {FakeResponse::hang(), ok_reply()}, 1, 0.3, Outcome::ok, 2}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

TEST(AsyncOpenAITest, StatusErrorsHaveTheirKindAndDetails) {
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 0});
    server.enqueue(FakeResponse::error(401, "Incorrect API key provided", "invalid_request_error")
                       .with_header("x-request-id", "req_123"));
    try {
        call(client);
        FAIL() << "no error";
    } catch (const AuthenticationError& e) {
        EXPECT_EQ(e.status_code(), 401);
        EXPECT_EQ(e.message(), "Incorrect API key provided");
        EXPECT_STREQ(e.what(), "Error code: 401 - Incorrect API key provided");
        EXPECT_EQ(e.type(), "invalid_request_error");
        EXPECT_EQ(e.request_id(), "req_123");
        EXPECT_EQ(e.body()["error"]["message"], "Incorrect API key provided");
        EXPECT_EQ(e.type_name(), "AuthenticationError");
    }
    const std::pair<int, std::function<void()>> kinds[] = {
        {400, [&] { EXPECT_THROW(call(client), BadRequestError); }},
        {403, [&] { EXPECT_THROW(call(client), PermissionDeniedError); }},
        {404, [&] { EXPECT_THROW(call(client), NotFoundError); }},
        {409, [&] { EXPECT_THROW(call(client), ConflictError); }},
        {422, [&] { EXPECT_THROW(call(client), UnprocessableEntityError); }},
        {429, [&] { EXPECT_THROW(call(client), RateLimitError); }},
        {502, [&] { EXPECT_THROW(call(client), InternalServerError); }},
        {418, [&] { EXPECT_THROW(call(client), APIStatusError); }},
    };
    for (const auto& [status, check] : kinds) {
        SCOPED_TRACE(status);
        server.enqueue(FakeResponse::error(status, "e"));
        check();
    }
}

// A redirect is not followed: its error names where it pointed, as the peer's text is
// shown (no credentials or query, bounded, quoted, escaped), and it is not retried.
TEST(AsyncOpenAITest, ARedirectIsNotFollowedAndItsErrorNamesItsLocation) {
    using namespace std::string_literals;
    const std::string page = "<html><head><title>301 Moved Permanently</title></head></html>";
    const std::string body_text = "; HTML response body instead of JSON: 301 Moved Permanently";
    struct Case {
        const char* label;
        int status;
        std::optional<std::string> location;
        std::string text;   // what() in full
    };
    const Case cases[] = {
        {"absolute address", 301, "https://api.example.com/v1/chat/completions",
         "Error code: 301 - redirect to 'https://api.example.com/v1/chat/completions' not followed" + body_text},
        {"relative address, 307", 307, "/v2/chat/completions",
         "Error code: 307 - redirect to '/v2/chat/completions' not followed" + body_text},
        {"credentials, query and fragment left out", 302,
         "https://user:s3cret@login.example.com/sso?token=abc123&next=/v1#frag",
         "Error code: 302 - redirect to 'https://login.example.com/sso' (query left out) not followed" + body_text},
        {"credentials of a scheme-relative address left out", 301, "//key:s3cret@api.example.com/v1",
         "Error code: 301 - redirect to '//api.example.com/v1' not followed" + body_text},
        {"an @ in the path is not a user name", 301, "https://api.example.com/u/@me",
         "Error code: 301 - redirect to 'https://api.example.com/u/@me' not followed" + body_text},
        {"quotes, a direction override and a byte that is not UTF-8 are escaped", 308,
         "https://x.example/it's/\xe2\x80\xae/\xff",
         "Error code: 308 - redirect to \"https://x.example/it's/\\u202e/\xef\xbf\xbd\" not followed" + body_text},
        {"a long address is cut", 301, "https://api.example.com/" + std::string(300, 'a'),
         "Error code: 301 - redirect to 'https://api.example.com/" + std::string(200 - 24, 'a') + "'… not followed" +
             body_text},
        {"no Location", 303, std::nullopt,
         "Error code: 303 - redirect without a Location header, not followed" + body_text},
    };
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.clear_requests();
        FakeResponse reply = FakeResponse::raw(c.status, page, "text/html");
        if (c.location) reply.with_header("Location", *c.location);
        server.enqueue(reply);
        try {
            call(client);
            ADD_FAILURE() << "no error";
        } catch (const APIStatusError& e) {
            EXPECT_EQ(e.type_name(), "APIStatusError");
            EXPECT_EQ(e.status_code(), c.status);
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
            EXPECT_THAT(e.what(), Not(HasSubstr("token")));
            // The reply's headers keep the Location as it came.
            if (c.location) {
                const auto& h = e.headers();
                auto it = std::find_if(h.begin(), h.end(), [](const auto& f) { return f.first == "location"; });
                ASSERT_NE(it, h.end());
                EXPECT_EQ(it->second, *c.location);
            }
        }
        EXPECT_EQ(server.request_count(), 1u);   // neither followed nor retried
    }
}

// ---------------------------------------------------------------- bodies

TEST(AsyncOpenAITest, ReplyLargerThanTheLimitIsRefusedAndTheClientGoesOn) {
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_response_bytes = 2048});
    server.enqueue(testing::chat_completion_text(std::string(5000, 'x')));
    server.enqueue(testing::chat_completion_text("small"));
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIResponseValidationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("2048"));
        EXPECT_EQ(e.status_code(), 200);
    }
    EXPECT_EQ(server.request_count(), 1u);   // not retried
    EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "small");
}

// Replies that are not what they should be: each gives an error that says what came,
// in printable text, or passes when it is a usable reply after all.
TEST(AsyncOpenAITest, UnusualRepliesTable) {
    using namespace std::string_literals;
    const std::string gzip_bytes = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\xca\x4d\x2d\x2e"s;
    const std::string deep = "{\"choices\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    Json deep_member = testing::chat_completion_text("ok");
    deep_member["extra"] = Json::array();
    {
        Json* at = &deep_member["extra"];
        for (int i = 0; i < 1200; ++i) at = &at->emplace_back(Json::array());
    }
    struct Case {
        const char* label;
        FakeResponse reply;
        std::string kind;               // type_name() of the error; empty: the call succeeds
        int status = 0;                 // status_code() of the error
        std::string text;               // what() contains it
        std::optional<std::string> code;   // APIStatusError::code()
    };
    const Case cases[] = {
        {"gateway error object with numeric code",
         FakeResponse::json(Json::parse(R"({"error": {"message": "Provider returned error", "code": 502}})")),
         "InternalServerError", 502, "Error code: 502 - Provider returned error", "502"},
        {"gateway error object with code text",
         FakeResponse::json(Json::parse(R"({"error": {"message": "Too many requests upstream", "code": "429"},
                                            "user_id": "u1"})")),
         "RateLimitError", 429, "Error code: 429 - Too many requests upstream", "429"},
        {"error object whose code is no status",
         FakeResponse::json(Json::parse(R"({"error": {"message": "Context too long", "code": "context_length"}})")),
         "APIStatusError", 200, "Error code: 200 - Context too long", "context_length"},
        {"error text", FakeResponse::json(Json::parse(R"({"error": "upstream timed out", "choices": []})")),
         "APIStatusError", 200, "upstream timed out", std::nullopt},
        {"null error beside choices",
         [] {
             Json j = testing::chat_completion_text("fine");
             j["error"] = nullptr;
             return FakeResponse::json(j);
         }(),
         "", 0, "", std::nullopt},
        {"error object beside a usable choice",
         [] {
             Json j = testing::chat_completion_text("fine");
             j["error"] = {{"message", "partial"}};
             return FakeResponse::json(j);
         }(),
         "", 0, "", std::nullopt},
        {"gzip error body",
         FakeResponse::raw(502, gzip_bytes, "application/json").with_header("Content-Encoding", "gzip"),
         "InternalServerError", 502,
         "coded response body (content-type: application/json, content-encoding: gzip, 16 bytes): "
         "\\x1f\\x8b\\x08\\x00",
         std::nullopt},
        {"cut-off gzip 2xx body",
         FakeResponse::raw(200, gzip_bytes, "application/json").with_header("Content-Encoding", "gzip"),
         "APIResponseValidationError", 200, "is not valid gzip data (16 bytes, status 200)", std::nullopt},
        {"2xx body in a coding the client did not ask for",
         FakeResponse::raw(200, gzip_bytes, "application/json").with_header("Content-Encoding", "br"),
         "APIResponseValidationError", 200,
         "is not a JSON object: coded response body (content-type: application/json, content-encoding: br, "
         "16 bytes)",
         std::nullopt},
        {"binary body without encoding", FakeResponse::raw(500, "\x00\x01\xff\xfe"s, "application/octet-stream"),
         "InternalServerError", 500,
         "(content-type: application/octet-stream, content-encoding: none, 4 bytes): \\x00\\x01\\xff\\xfe",
         std::nullopt},
        {"terminal escapes in a text body", FakeResponse::raw(503, "overloaded \x1b[31mred\x1b[0m \xe2\x80\xae"),
         "InternalServerError", 503, "overloaded \\x1b[31mred\\x1b[0m \\u202e", std::nullopt},
        {"reply nested 100000 levels", FakeResponse::raw(200, deep, "application/json"),
         "APIResponseValidationError", 200, "could not be read: JSON text nested deeper than", std::nullopt},
        {"reply with a deep extra member", FakeResponse::json(deep_member), "APIResponseValidationError", 200,
         "nested deeper", std::nullopt},
        {"reply with text after a NUL",
         FakeResponse::raw(200, testing::chat_completion_text("ok").dump() + "\0garbage"s, "application/json"),
         "APIResponseValidationError", 200, "is not a JSON object", std::nullopt},
    };
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.enqueue(c.reply);
        if (c.kind.empty()) {
            EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "fine");
            continue;
        }
        try {
            call(client);
            ADD_FAILURE() << "no error";
        } catch (const core::Error& e) {
            EXPECT_EQ(e.type_name(), c.kind);
            const std::string what = e.what();
            EXPECT_THAT(what, HasSubstr(c.text));
            for (unsigned char ch : what) EXPECT_GE(ch, 0x20) << "raw control byte in: " << what;
            EXPECT_TRUE(core::pytext::is_valid_utf8(what)) << what;
            EXPECT_LT(what.size(), 1200u);
            if (const auto* s = dynamic_cast<const APIStatusError*>(&e)) {
                EXPECT_EQ(s->status_code(), c.status);
                EXPECT_EQ(s->code(), c.code);
                EXPECT_EQ(s->body_text(), c.reply.body);   // the body itself is kept as received
            } else if (const auto* v = dynamic_cast<const APIResponseValidationError*>(&e)) {
                EXPECT_EQ(v->status_code(), c.status);
            }
        }
    }
    EXPECT_EQ(server.request_count(), std::size(cases));   // none retried
}

TEST(AsyncOpenAITest, FinishReasonsAndRefusalsPassThrough) {
    FakeOpenAIServer server;
    server.enqueue(testing::chat_completion({.content = "cut", .finish_reason = "length"}));
    server.enqueue(testing::chat_completion({.refusal = "I can't help with that."}));
    server.enqueue(testing::chat_completion({.finish_reason = std::nullopt}));
    auto client = client_for(server);
    const Json cut = call(client);
    EXPECT_EQ(cut["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(cut["choices"][0]["message"]["content"], "cut");
    const Json refused = call(client);
    EXPECT_TRUE(refused["choices"][0]["message"]["content"].is_null());
    EXPECT_EQ(refused["choices"][0]["message"]["refusal"], "I can't help with that.");
    EXPECT_EQ(refused["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(call(client)["choices"][0]["finish_reason"].is_null());
}

TEST(AsyncOpenAITest, ReplyResetMidBodyIsAConnectionError) {
    FakeOpenAIServer server;
    server.enqueue(FakeResponse::reset());
    server.enqueue(testing::chat_completion_text("after reset"));
    auto client = client_for(server, {.max_retries = 0});
    EXPECT_THROW(call(client), APIConnectionError);
    EXPECT_EQ(client->open_connections(), 0u);
    EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "after reset");
}

TEST(AsyncOpenAITest, HtmlAndTextErrorBodiesGiveAClearMessage) {
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 0});
    server.enqueue(FakeResponse::raw(
        502, "<html>\n<head><title>502 Bad Gateway</title></head>\n<body><center><h1>502 Bad Gateway</h1></center></body></html>",
        "text/html"));
    try {
        call(client);
        FAIL() << "no error";
    } catch (const InternalServerError& e) {
        EXPECT_EQ(e.status_code(), 502);
        EXPECT_STREQ(e.what(), "Error code: 502 - HTML response body instead of JSON: 502 Bad Gateway");
        EXPECT_TRUE(e.body().is_null());
        EXPECT_THAT(e.body_text(), HasSubstr("<title>"));
    }

    server.enqueue(FakeResponse::raw(503, "upstream connect error or disconnect/reset before headers\n" +
                                              std::string(1000, 'z')));
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIStatusError& e) {
        EXPECT_THAT(e.message(), HasSubstr("non-JSON response body (text/plain): upstream connect error"));
        EXPECT_LT(e.message().size(), 300u);   // a short snippet, not the whole body
    }

    server.enqueue(FakeResponse::raw(500, ""));
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIStatusError& e) {
        EXPECT_STREQ(e.what(), "Error code: 500 - empty response body");
    }

    server.enqueue(FakeResponse::raw(200, "<html>maintenance</html>", "text/html"));
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIResponseValidationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("not a JSON object: HTML response body (content-type: text/html, 24 bytes)"));
    }
}

// A 2xx reply is model output, and hosts log error texts: what() describes a bad reply
// (kind, type, size, the parser's position) without any of its content.
TEST(AsyncOpenAITest, ABadReplyIsDescribedWithoutItsContent) {
    const std::string secret = "Maria Silva CPF 123.456.789-09";
    const std::vector<std::pair<const char*, FakeResponse>> cases = {
        {"plain text", FakeResponse::raw(200, "Olá " + secret)},
        {"broken JSON", FakeResponse::raw(200, "{\"choices\": [" + secret, "application/json")},
        {"bad literal", FakeResponse::raw(200, "Maria" + secret, "application/json")},
        {"JSON text", FakeResponse::json(Json(secret))},
        {"HTML", FakeResponse::raw(200, "<p>" + secret + "</p>", "text/html")},
        {"binary", FakeResponse::raw(200, std::string("\x00", 1) + secret, "application/octet-stream")},
    };
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 0});
    for (const auto& [label, reply] : cases) {
        SCOPED_TRACE(label);
        server.enqueue(reply);
        try {
            call(client);
            ADD_FAILURE() << "no error";
        } catch (const APIResponseValidationError& e) {
            EXPECT_THAT(e.what(), HasSubstr("is not a JSON object"));
            EXPECT_THAT(e.what(), Not(HasSubstr("Maria")));
            EXPECT_THAT(e.what(), Not(HasSubstr("123.456")));
        }
    }
}

namespace {

// `text` compressed: window_bits 16 + 15 gzip, 15 zlib (HTTP deflate), -15 raw deflate.
std::string compressed(const std::string& text, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One call whose reply carries the content "fine": it reads as such when `error` is
// empty, else the 2xx reply is refused with a message holding `error`.
void expect_fine_or_refused(const std::shared_ptr<AsyncOpenAI>& client, const std::string& error) {
    if (error.empty()) {
        EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "fine");
        return;
    }
    try {
        call(client);
        ADD_FAILURE() << "no error";
    } catch (const APIResponseValidationError& e) {
        EXPECT_THAT(e.what(), HasSubstr(error));
        EXPECT_EQ(e.status_code(), 200);
    }
}

// The message of the connection error a call ends with (a refused connection, a failed
// look-up); empty, and a test failure, when it ends otherwise: no error, or a time-out.
std::string connection_error(const std::shared_ptr<AsyncOpenAI>& client) {
    try {
        call(client);
        ADD_FAILURE() << "no error";
    } catch (const APITimeoutError& e) {
        ADD_FAILURE() << "a time-out, not a connection error: " << e.what();
    } catch (const APIConnectionError& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// The client asks for gzip and deflate and reads both; the reply size limit holds for the
// decoded body, so a small body that inflates beyond it is refused.
TEST(AsyncOpenAITest, CompressedRepliesAreDecodedWithinTheSizeLimit) {
    const std::string fine = testing::chat_completion_text("fine").dump();
    const std::string half = fine.substr(0, fine.size() / 2);
    const std::string bomb = compressed(std::string(4u << 20, ' '), 16 + 15);   // 4 MiB of blanks, a few KiB sent
    auto coded = [](std::string body, const char* coding, int status = 200) {
        return FakeResponse::raw(status, std::move(body), "application/json").with_header("Content-Encoding", coding);
    };
    struct Case {
        const char* label;
        FakeResponse reply;
        const char* error;   // empty: the reply reads as "fine"
    };
    const std::vector<Case> cases = {
        {"gzip", coded(compressed(fine, 16 + 15), "gzip"), ""},
        {"x-gzip", coded(compressed(fine, 16 + 15), "x-gzip"), ""},
        {"deflate (zlib)", coded(compressed(fine, 15), "deflate"), ""},
        {"deflate sent raw", coded(compressed(fine, -15), "Deflate"), ""},
        {"two gzip members", coded(compressed(half, 16 + 15) + compressed(fine.substr(half.size()), 16 + 15), "gzip"),
         ""},
        {"gzip over deflate", coded(compressed(compressed(fine, 15), 16 + 15), "deflate, gzip"), ""},
        {"identity listed", coded(compressed(fine, 16 + 15), "identity, gzip"), ""},
        {"more layers than are read", coded(compressed(fine, 16 + 15), "gzip, gzip, gzip, gzip"),
         "coded response body (content-type: application/json, content-encoding: gzip, gzip, gzip, gzip, "},
        // Repeated header lines are one list, in arrival order: undone last first.
        {"gzip on two lines", coded(compressed(compressed(fine, 16 + 15), 16 + 15), "gzip").with_header(
                                  "Content-Encoding", "gzip"),
         ""},
        {"deflate then gzip on two lines",
         coded(compressed(compressed(fine, 15), 16 + 15), "deflate").with_header("Content-Encoding", "gzip"), ""},
        {"identity and gzip on two lines",
         coded(compressed(fine, 16 + 15), "identity").with_header("Content-Encoding", "gzip"), ""},
        {"gzip then deflate on two lines, bad inner layer",
         coded(compressed(fine, 16 + 15), "gzip").with_header("Content-Encoding", "deflate"),
         "is not valid deflate data"},
        {"a second line with a coding not read",
         coded(compressed(fine, 16 + 15), "gzip").with_header("Content-Encoding", "br"),
         "is not a JSON object: coded response body (content-type: application/json, content-encoding: gzip, br, "},
        {"four layers over four lines",
         coded(compressed(fine, 16 + 15), "gzip").with_header("Content-Encoding", "gzip, gzip").with_header(
             "Content-Encoding", "gzip"),
         "coded response body (content-type: application/json, content-encoding: gzip, gzip, gzip, gzip, "},
        {"bomb", coded(bomb, "gzip"),
         "Response body larger than the limit of 1048576 bytes once decoded (gzip, "},
        {"deflate with data after its end", coded(compressed(fine, 15) + "xx", "deflate"), "is not valid deflate data"},
        {"not gzip at all", coded(fine, "gzip"), "is not valid gzip data"},
    };
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 0, .max_response_bytes = 1u << 20});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.clear_requests();
        server.enqueue(c.reply);
        expect_fine_or_refused(client, c.error);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("accept-encoding").value_or(""), "gzip, deflate");
    }

    // An error reply is decoded too, so its provider message reaches the error; one that
    // does not decode keeps its status error, described as coded.
    server.enqueue(coded(compressed(R"({"error": {"message": "Modelo indisponível", "code": "x"}})", 16 + 15), "gzip",
                         400));
    try {
        call(client);
        ADD_FAILURE() << "no error";
    } catch (const BadRequestError& e) {
        EXPECT_STREQ(e.what(), "Error code: 400 - Modelo indisponível");
    }
    server.enqueue(coded(bomb, "gzip", 503));
    try {
        call(client);
        ADD_FAILURE() << "no error";
    } catch (const InternalServerError& e) {
        EXPECT_THAT(e.what(), HasSubstr("content-encoding: gzip"));
    }

    // A host may still ask for no coding.
    server.clear_requests();
    server.enqueue(FakeResponse::raw(200, fine, "application/json"));
    call(client, simple_body(), {.extra_headers = {{"Accept-Encoding", "identity"}}});
    EXPECT_EQ(server.requests().at(0).header("accept-encoding").value_or(""), "identity");
}

// Any reply size limit holds for coded replies, the largest one included (no arithmetic
// on the limit may wrap).
TEST(AsyncOpenAITest, CodedRepliesReadUnderAnyLimit) {
    const std::string fine = testing::chat_completion_text("fine").dump();
    struct Case {
        const char* label;
        std::size_t limit;
        bool fits;
    };
    const Case cases[] = {
        {"largest limit", SIZE_MAX, true},
        {"largest limit but one", SIZE_MAX - 1, true},
        {"exactly the decoded size", fine.size(), true},
        {"one byte short", fine.size() - 1, false},
    };
    for (const Case& c : cases) {
        for (const auto& [coding, window_bits] : {std::pair{"gzip", 16 + 15}, std::pair{"deflate", 15}}) {
            SCOPED_TRACE(std::string(c.label) + ", " + coding);
            FakeOpenAIServer server;
            server.enqueue(FakeResponse::raw(200, compressed(fine, window_bits), "application/json")
                               .with_header("Content-Encoding", coding));
            auto client = client_for(server, {.max_retries = 0, .max_response_bytes = c.limit});
            expect_fine_or_refused(client, c.fits ? "" : "larger than the limit of " + std::to_string(c.limit));
        }
    }
}

TEST(AsyncOpenAITest, KeyNeverAppearsInErrorsOrLogs) {
    const std::string key = "sk-live-abcdef0123456789SECRET";
    FakeOpenAIServer server;
    server.set_handler([&](const testing::FakeRequest& r) {
        // A careless provider echoing the key in its error text and headers.
        return FakeResponse::error(401, "Incorrect API key provided: " + r.header("authorization").value_or(""))
            .with_header("x-debug", "key=" + key);
    });
    testing::LogCapture logs;
    auto& logger = core::logging::get_logger("vendrask.openai");
    const int old_level = logger.level();
    logger.set_level(core::logging::DEBUG);
    auto client = client_for(server, {.api_key = key, .max_retries = 1});
    Json body = simple_body();
    body["messages"][0]["content"] = "my card number is 4111";
    try {
        call(client, body);
        FAIL() << "no error";
    } catch (const AuthenticationError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr(key)));
        EXPECT_THAT(e.what(), HasSubstr("Incorrect API key provided: Bearer ***"));
        EXPECT_THAT(e.body_text(), Not(HasSubstr(key)));
        EXPECT_THAT(core::dumps(e.body()), Not(HasSubstr(key)));
        for (const auto& [k, v] : e.headers()) EXPECT_THAT(v, Not(HasSubstr(key)));
    }
    server.set_handler([](const testing::FakeRequest&) { return FakeResponse::dropped(); });
    try {
        call(client, body);
    } catch (const APIConnectionError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr(key)));
    }
    logger.set_level(old_level);

    auto records = logs.records("vendrask.openai");
    ASSERT_FALSE(records.empty());
    bool saw_request = false;
    for (const auto& r : records) {
        EXPECT_THAT(r.message, Not(HasSubstr(key)));
        EXPECT_THAT(r.message, Not(HasSubstr("4111")));
        if (r.levelno == core::logging::DEBUG && r.message.find("HTTP request: POST") != std::string::npos) {
            EXPECT_THAT(r.message, HasSubstr("model=gpt-test"));
            saw_request = saw_request || r.message.find("attempt 1)") != std::string::npos;
        }
    }
    EXPECT_TRUE(saw_request);
}

// ---------------------------------------------------------------- connections

TEST(AsyncOpenAITest, KeepAliveReusesOneConnection) {
    FakeOpenAIServer server;
    for (int i = 0; i < 4; ++i) server.enqueue(testing::chat_completion_text("ok"));
    auto client = client_for(server);
    const auto idle = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        for (int i = 0; i < 4; ++i) co_await client->create_chat_completion(simple_body());
        co_return client->idle_connections();
    });
    EXPECT_EQ(idle, 1u);
    EXPECT_EQ(server.connections_accepted(), 1u);
    std::set<std::size_t> ids;
    for (const auto& r : server.requests()) ids.insert(r.connection_id);
    EXPECT_EQ(ids.size(), 1u);
}

TEST(AsyncOpenAITest, IdleConnectionClosedByTheServerIsReplacedTransparently) {
    FakeOpenAIServer server;
    auto client = client_for(server, {.max_retries = 0});
    asio::io_context io;
    auto first = asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future);
    server.enqueue(testing::chat_completion_text("one"));
    io.run();
    first.get();
    server.close_all_connections();
    server.enqueue(testing::chat_completion_text("two"));
    io.restart();
    auto second = asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future);
    io.run();
    EXPECT_EQ(second.get()["choices"][0]["message"]["content"], "two");   // no error although no retries allowed
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(AsyncOpenAITest, PoolDefaultsFollowTheCommonClientLimits) {
    const ClientOptions o;
    EXPECT_EQ(o.max_connections_per_host, 1000u);
    EXPECT_EQ(o.max_keepalive_connections, 100u);
    EXPECT_EQ(o.keepalive_expiry_s, 5.0);
    const AzureClientOptions a;
    EXPECT_EQ(a.max_connections_per_host, 1000u);
    EXPECT_EQ(a.max_keepalive_connections, 100u);
    EXPECT_EQ(a.keepalive_expiry_s, 5.0);
}

TEST(AsyncOpenAITest, StrandsOfOneContextShareIdleConnections) {
    FakeOpenAIServer server;
    server.set_handler([](const testing::FakeRequest&) { return FakeResponse::json(testing::chat_completion_text("ok")); });
    auto client = client_for(server);
    asio::io_context io;
    // One conversation after the other, each on a strand of its own.
    for (int i = 0; i < 4; ++i) {
        auto f = asio::co_spawn(asio::make_strand(io), client->create_chat_completion(simple_body()), asio::use_future);
        io.restart();
        io.run();
        f.get();
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(client->idle_connections(), 1u);
}

TEST(AsyncOpenAITest, KeepAliveLimitAndIdleExpiry) {
    FakeOpenAIServer server;
    server.set_handler([](const testing::FakeRequest&) {
        return FakeResponse::json(testing::chat_completion_text("ok")).with_delay(std::chrono::milliseconds(20));
    });
    auto client = client_for(server, {.max_keepalive_connections = 1, .keepalive_expiry_s = 0.2});
    asio::io_context io;
    std::vector<std::future<Json>> results;
    for (int i = 0; i < 3; ++i) {
        results.push_back(asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future));
    }
    io.run();
    for (auto& f : results) f.get();
    EXPECT_EQ(server.connections_accepted(), 3u);
    EXPECT_EQ(client->idle_connections(), 1u);   // the other two were closed on return
    EXPECT_EQ(client->open_connections(), 1u);
    EXPECT_TRUE(server.wait_for_client_closes(2, std::chrono::seconds(5)));

    // Within the expiry the kept connection is reused; past it, it is closed and replaced.
    io.restart();
    auto again = asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future);
    io.run();
    again.get();
    EXPECT_EQ(server.connections_accepted(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    io.restart();
    auto late = asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future);
    io.run();
    late.get();
    EXPECT_EQ(server.connections_accepted(), 4u);
    EXPECT_TRUE(server.wait_for_client_closes(3, std::chrono::seconds(5)));
    EXPECT_EQ(client->open_connections(), 1u);
}

TEST(AsyncOpenAITest, NoKeepAliveWhenNoneMayBeKept) {
    FakeOpenAIServer server;
    for (int i = 0; i < 2; ++i) server.enqueue(testing::chat_completion_text("ok"));
    auto client = client_for(server, {.max_keepalive_connections = 0});
    const auto open = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        for (int i = 0; i < 2; ++i) co_await client->create_chat_completion(simple_body());
        co_return client->open_connections();
    });
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(AsyncOpenAITest, ConnectionsAreNotSharedAcrossContextsAndSurviveTheirContext) {
    FakeOpenAIServer server;
    for (int i = 0; i < 2; ++i) server.enqueue(testing::chat_completion_text("ok"));
    auto client = client_for(server);
    call(client);   // its io_context is gone afterwards; the idle connection must not outlive it
    EXPECT_EQ(client->idle_connections(), 0u);
    call(client);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(AsyncOpenAITest, ConnectionLimitPerHostQueuesRequests) {
    FakeOpenAIServer server;
    server.set_handler([](const testing::FakeRequest&) {
        return FakeResponse::json(testing::chat_completion_text("ok")).with_delay(std::chrono::milliseconds(30));
    });
    auto client = client_for(server, {.max_connections_per_host = 2});
    asio::io_context io;
    std::vector<std::future<Json>> results;
    for (int i = 0; i < 5; ++i) {
        results.push_back(asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future));
    }
    io.run();
    for (auto& f : results) EXPECT_EQ(f.get()["object"], "chat.completion");
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(server.connections_accepted(), 2u);
    EXPECT_LE(client->open_connections(), 2u);
}

TEST(AsyncOpenAITest, CancelledCallClosesItsConnectionAndFreesItsSlot) {
    FakeOpenAIServer server;
    asio::io_context io;
    asio::cancellation_signal cancel;
    // The first request hangs; as soon as it reached the server the call is cancelled.
    server.set_handler([&](const testing::FakeRequest& r) {
        if (r.index == 0) {
            asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
            return FakeResponse::hang();
        }
        return FakeResponse::json(testing::chat_completion_text("after cancel"));
    });
    auto client = client_for(server, {.max_retries = 0, .max_connections_per_host = 1});

    auto cancelled = asio::co_spawn(io, client->create_chat_completion(simple_body()),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    io.run();
    try {
        cancelled.get();
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(client->open_connections(), 0u);
    EXPECT_TRUE(server.wait_for_client_closes(1, std::chrono::seconds(5)));

    // With one slot per host, the next call only works if the slot was freed.
    io.restart();
    auto next = asio::co_spawn(io, client->create_chat_completion(simple_body(), {.timeout_s = 5}), asio::use_future);
    io.run();
    EXPECT_EQ(next.get()["choices"][0]["message"]["content"], "after cancel");
}

TEST(AsyncOpenAITest, CancellationWhileWaitingForASlotLeavesNoTrace) {
    FakeOpenAIServer server;
    asio::io_context io;
    asio::cancellation_signal cancel_waiter;
    server.set_handler([&](const testing::FakeRequest& r) {
        if (r.index == 0) {
            // The second call is queued behind this one by now: cancel it, then answer.
            asio::post(io, [&] { cancel_waiter.emit(asio::cancellation_type::terminal); });
            return FakeResponse::json(testing::chat_completion_text("first")).with_delay(std::chrono::milliseconds(20));
        }
        return FakeResponse::json(testing::chat_completion_text("third"));
    });
    auto client = client_for(server, {.max_retries = 0, .max_connections_per_host = 1});
    auto first = asio::co_spawn(io, client->create_chat_completion(simple_body()), asio::use_future);
    auto second = asio::co_spawn(io, client->create_chat_completion(simple_body()),
                                 asio::bind_cancellation_slot(cancel_waiter.slot(), asio::use_future));
    io.run();
    EXPECT_EQ(first.get()["choices"][0]["message"]["content"], "first");
    EXPECT_THROW(second.get(), boost::system::system_error);
    io.restart();
    auto third = asio::co_spawn(io, client->create_chat_completion(simple_body(), {.timeout_s = 5}), asio::use_future);
    io.run();
    EXPECT_EQ(third.get()["choices"][0]["message"]["content"], "third");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(AsyncOpenAITest, RacedByAFasterTimerTheCallIsAbandonedCleanly) {
    // The way callers put their own deadline on a call: a parallel race.
    using namespace asio::experimental::awaitable_operators;
    FakeOpenAIServer server;
    server.enqueue(FakeResponse::hang());
    server.enqueue(testing::chat_completion_text("later"));
    auto client = client_for(server, {.max_retries = 0});
    auto result = run<int>([&]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto r = co_await (client->create_chat_completion(simple_body()) || t.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(server.wait_for_client_closes(1, std::chrono::seconds(5)));
    EXPECT_EQ(client->open_connections(), 0u);
    EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "later");
}

TEST(AsyncOpenAITest, RefusedConnectionFailsWithoutWaitingForTheTimer) {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();   // nothing listens there any more
    auto client = std::make_shared<AsyncOpenAI>(ClientOptions{.api_key = "k",
                                                              .base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1",
                                                              .timeout_s = 120,
                                                              .connect_timeout_s = 120,
                                                              .max_retries = 0});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THAT(connection_error(client), HasSubstr("127.0.0.1:" + std::to_string(port)));
    // A hang detector, not a speed goal: the timers are two minutes long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(AsyncOpenAITest, ConnectTimeoutWhenTheHandshakeNeverCompletes) {
    // A listening socket that never accepts: TCP connects, TLS never answers.
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(a.local_endpoint().port());
    // Whichever time-out ends it, the error names the host and the step that hung.
    for (const auto& [timeout_s, connect_timeout_s] : {std::pair{120.0, 0.2}, std::pair{0.2, 120.0}}) {
        SCOPED_TRACE(connect_timeout_s);
        auto client = std::make_shared<AsyncOpenAI>(ClientOptions{.api_key = "k",
                                                                  .base_url = "https://127.0.0.1:" + port + "/v1",
                                                                  .timeout_s = timeout_s,
                                                                  .connect_timeout_s = connect_timeout_s,
                                                                  .max_retries = 0});
        try {
            call(client);
            ADD_FAILURE() << "no error";
        } catch (const APITimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), "Request timed out: no connection to 127.0.0.1:" + port +
                                                 " within 0.2 s (no answer to the TLS handshake).");
        }
        EXPECT_EQ(client->open_connections(), 0u);
    }
}

// A peer that accepts the connection and the request but never answers: the time-out
// names the host and the limit, as one that strikes while connecting does; so does one
// that strikes while the call waits for a free connection.
TEST(AsyncOpenAITest, TimeOutsAfterTheConnectionNameTheHostAndTheLimit) {
    testing::SilentServer silent;
    const std::string port = std::to_string(silent.port());
    auto client = std::make_shared<AsyncOpenAI>(ClientOptions{.api_key = "k",
                                                              .base_url = "http://127.0.0.1:" + port + "/v1",
                                                              .timeout_s = 0.3,
                                                              .connect_timeout_s = 120,
                                                              .max_retries = 0});
    try {
        call(client);
        ADD_FAILURE() << "no error";
    } catch (const APITimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Request timed out: no complete reply from 127.0.0.1:" + port + " within 0.3 s.");
        EXPECT_EQ(e.type_name(), "APITimeoutError");
    }
    EXPECT_EQ(client->open_connections(), 0u);

    // One connection per host, held by a call whose reply never comes: the next call,
    // started once the first request arrived, waits for it and times out first (its
    // limit ends long before the first call's).
    FakeOpenAIServer server;
    asio::io_context io;
    auto busy = client_for(server, {.max_retries = 0, .max_connections_per_host = 1});
    std::future<Json> waiting;
    server.set_handler([&](const testing::FakeRequest& r) {
        if (r.index == 0) {
            asio::post(io, [&] {
                RequestOptions options{.timeout_s = 0.2};
                waiting = asio::co_spawn(io, busy->create_chat_completion(simple_body(), options), asio::use_future);
            });
        }
        return FakeResponse::hang();
    });
    RequestOptions options{.timeout_s = 2.5};
    auto holding = asio::co_spawn(io, busy->create_chat_completion(simple_body(), options), asio::use_future);
    io.run();
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    const std::pair<std::future<Json>*, std::string> expected[] = {
        {&waiting, "Request timed out: no free connection to " + where +
                       " within 0.2 s (limit of 1 connection per host, none free)."},
        {&holding, "Request timed out: no complete reply from " + where + " within 2.5 s."},
    };
    for (const auto& [future, text] : expected) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(future->valid());
        try {
            future->get();
            ADD_FAILURE() << "no error";
        } catch (const APITimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(busy->open_connections(), 0u);
}

// A name server that never answers: the look-up is bounded by the attempt's time-outs
// (connect and whole attempt) and ended by cancellation, and nothing stays open.
TEST(AsyncOpenAITest, AHungNameLookupEndsWithTheAttemptsTimeOutOrItsCancellation) {
    asio::io_context probe;
    asio::ip::udp::socket dns(probe, {asio::ip::make_address("127.0.0.1"), 0});   // takes queries, never answers
    http::set_dns_servers_for_testing("127.0.0.1:" + std::to_string(dns.local_endpoint().port()));
    struct Restore {
        ~Restore() { http::set_dns_servers_for_testing(std::nullopt); }
    } restore;
    const std::string base = "http://model.vendrask.test:8080/v1";
    const auto t0 = std::chrono::steady_clock::now();
    struct Case {
        const char* label;
        double timeout_s;
        double connect_timeout_s;
    };
    // Whichever time-out ends it, the error names the host and the look-up that hung.
    for (const Case& c : {Case{"connect time-out", 120, 0.3}, Case{"attempt time-out", 0.3, 120},
                          Case{"attempt time-out under the default connect time-out", 0.4, 5}}) {
        SCOPED_TRACE(c.label);
        auto client = std::make_shared<AsyncOpenAI>(ClientOptions{
            .api_key = "k", .base_url = base, .timeout_s = c.timeout_s, .connect_timeout_s = c.connect_timeout_s,
            .max_retries = 0});
        try {
            call(client);
            ADD_FAILURE() << "no error";
        } catch (const APITimeoutError& e) {
            const double bound = std::min(c.timeout_s, c.connect_timeout_s);
            std::ostringstream expected;
            expected << "Request timed out: no connection to model.vendrask.test:8080 within " << bound
                     << " s (no answer to the name look-up of model.vendrask.test).";
            EXPECT_EQ(std::string(e.what()), expected.str());
        }
        EXPECT_EQ(client->open_connections(), 0u);
    }
    EXPECT_GT(dns.available(), 0u);   // the look-ups did ask the hung server

    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::steady_timer soon(io, std::chrono::milliseconds(200));
    soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    auto client = std::make_shared<AsyncOpenAI>(
        ClientOptions{.api_key = "k", .base_url = base, .timeout_s = 120, .connect_timeout_s = 120, .max_retries = 0});
    auto cancelled = asio::co_spawn(io, client->create_chat_completion(simple_body()),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    io.run();   // returns once nothing is left running: the look-up's socket and timer are gone
    try {
        cancelled.get();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(client->open_connections(), 0u);
    // A hang detector, not a speed goal: the resolver's own retries take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(AsyncOpenAITest, ALookUpThatFailsIsAConnectionErrorNamingTheHost) {
    // No name server listens at that address: the look-up fails at once.
    asio::io_context probe;
    asio::ip::udp::socket closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    http::set_dns_servers_for_testing("127.0.0.1:" + std::to_string(port));
    struct Restore {
        ~Restore() { http::set_dns_servers_for_testing(std::nullopt); }
    } restore;
    auto client = std::make_shared<AsyncOpenAI>(ClientOptions{
        .api_key = "k", .base_url = "http://model.vendrask.test/v1", .connect_timeout_s = 60, .max_retries = 0});
    try {
        call(client);
        ADD_FAILURE() << "no error";
    } catch (const APITimeoutError& e) {
        ADD_FAILURE() << "a failed look-up is not a time-out: " << e.what();
    } catch (const APIConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Connection error: cannot resolve model.vendrask.test:80: "));
    }
}

// A failure inside the resolver's callbacks (they run inside the resolver's C code, which
// no exception may cross) ends the look-up with that failure: a connection error naming
// the host, and the client goes on once the fault is gone.
TEST(AsyncOpenAITest, AFailureInsideTheResolversCallbacksEndsTheLookUp) {
    asio::io_context probe;
    asio::ip::udp::socket dns(probe, {asio::ip::make_address("127.0.0.1"), 0});   // takes queries, never answers
    struct Restore {
        ~Restore() {
            http::set_callback_fault_for_testing(http::CallbackFault::none);
            http::set_dns_servers_for_testing(std::nullopt);
        }
    } restore;
    FakeOpenAIServer server;
    struct Case {
        const char* label;
        http::CallbackFault fault;
        std::string host;   // asked of the name server, or found in the hosts file
        std::string text;
    };
    const Case cases[] = {
        {"registering the name server's socket", http::CallbackFault::socket_watch, "model.vendrask.test",
         "cannot resolve model.vendrask.test:" + std::to_string(server.port()) +
             ": cannot watch the resolver's socket: std::bad_alloc"},
        {"storing the answer", http::CallbackFault::answer, "localhost",
         "cannot resolve localhost:" + std::to_string(server.port()) +
             ": cannot read the resolver's answer: std::bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        http::set_dns_servers_for_testing("127.0.0.1:" + std::to_string(dns.local_endpoint().port()));
        http::set_callback_fault_for_testing(c.fault);
        auto client = std::make_shared<AsyncOpenAI>(
            ClientOptions{.api_key = "k",
                          .base_url = "http://" + c.host + ":" + std::to_string(server.port()) + "/v1",
                          .timeout_s = 60,
                          .connect_timeout_s = 60,
                          .max_retries = 0});
        EXPECT_THAT(connection_error(client), HasSubstr(c.text));
        EXPECT_EQ(client->open_connections(), 0u);
    }
    // With the fault gone, a name from the hosts file resolves and the call goes through.
    http::set_callback_fault_for_testing(http::CallbackFault::none);
    server.enqueue(testing::chat_completion_text("resolved"));
    auto client = std::make_shared<AsyncOpenAI>(ClientOptions{
        .api_key = "k", .base_url = "http://localhost:" + std::to_string(server.port()) + "/v1", .max_retries = 0});
    EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "resolved");
}

// ---------------------------------------------------------------- TLS

// A throw-away CA and two server certificates made with the openssl command.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        const auto d = dir_->path().string();
        auto sh = [&](const std::string& cmd) {
            const std::string full = "cd '" + d + "' && " + cmd + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
        };
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'");
        auto leaf = [&](const std::string& name, const std::string& san) {
            sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name +
               "'");
            dir_->write(name + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
            sh("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
               ".pem -days 2 -extfile " + name + ".ext");
        };
        leaf("localhost", "DNS:localhost,IP:127.0.0.1");
        leaf("other", "DNS:other.example");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return (dir_->path() / name).string(); }
    static testing::FakeServerOptions server_options(const std::string& leaf, const std::string& host) {
        return {.cert_file = dir_->path() / (leaf + ".pem"), .key_file = dir_->path() / (leaf + ".key"), .host_name = host};
    }

    static testing::TempDir* dir_;
};
testing::TempDir* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, VerifiedForTheRightHostNameAndAddress) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        FakeOpenAIServer server(server_options("localhost", host));
        server.enqueue(testing::chat_completion_text("secure"));
        auto client = client_for(server, {.ca_file = file("ca.pem")});
        EXPECT_EQ(client->base_url().substr(0, 8), "https://");
        EXPECT_EQ(call(client)["choices"][0]["message"]["content"], "secure");
        EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-test-key");
    }
}

TEST_F(TlsTest, RefusedForAWrongHostName) {
    FakeOpenAIServer server(server_options("other", "localhost"));
    server.enqueue(testing::chat_completion_text("must not arrive"));
    auto client = client_for(server, {.max_retries = 0, .ca_file = file("ca.pem")});
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("TLS"));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TlsTest, RefusedWithoutTheCa) {
    FakeOpenAIServer server(server_options("localhost", "localhost"));
    server.enqueue(testing::chat_completion_text("must not arrive"));
    auto client = client_for(server, {.max_retries = 0});
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("certificate verify failed"));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TlsTest, UnreadableCaFileIsAClearError) {
    FakeOpenAIServer server(server_options("localhost", "localhost"));
    auto client = client_for(server, {.max_retries = 0, .ca_file = file("missing.pem")});
    try {
        call(client);
        FAIL() << "no error";
    } catch (const APIConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing.pem"));
    }
}

}  // namespace
}  // namespace vendrask::openai
