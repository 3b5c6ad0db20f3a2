// The adapter examples a host copies, built and run as they are written: the README's
// block (an adapter over a host function, and a timing decorator) and the one in
// openai/client.hpp's comment, each on the three call forms and on a runtime turn. The
// build extracts them from those files (tests/CMakeLists.txt).
#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/chat_request_check.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/run_sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace readme_example {

// What the README's host functions were given.
struct Completion {
    std::string model;
    vendrask::core::Json messages;
    vendrask::core::Json tools;
};
// Shared by the host functions below and the tests, which clear these lists before counting what a
// call added.
std::vector<Completion> completions;
std::vector<std::string> timed_models;

boost::asio::awaitable<vendrask::core::Json> acme_complete(std::string_view model,
                                                           vendrask::openai::ChatCompletionRequest::Messages messages,
                                                           const vendrask::core::Json& tools) {
    // The model name is copied because the parameter is only a view. The messages start as an
    // empty array and are gathered one by one, so they can later be compared with a plain JSON
    // array.
    Completion completion{std::string(model), vendrask::core::Json::array(), tools};
    for (const vendrask::core::Json& message : messages) completion.messages.push_back(message);
    completions.push_back(std::move(completion));
    co_return vendrask::testing::chat_completion_text("resposta acme", {}, model);
}

// A failed expectation here is reported against whichever test is running, without stopping it.
void record_latency(std::string_view model, std::chrono::steady_clock::duration elapsed) {
    EXPECT_GE(elapsed.count(), 0);
    timed_models.emplace_back(model);
}

#include "readme_adapter.inc"

}  // namespace readme_example

namespace header_example {
#include "header_adapter.inc"
}  // namespace header_example

namespace {

namespace asio = boost::asio;
namespace rt = vendrask::runtime;
using vendrask::core::Json;
using vendrask::openai::AsyncOpenAI;
using vendrask::openai::ChatCompletionRequest;
using vendrask::testing::run_sync;

// Static because a request made from parts receives the address of this value, so it must outlive
// every call.
const Json& tools() {
    static const Json value = Json::parse(
        R"([{"type": "function", "function": {"name": "consultar_agenda", "description": "Consulta a agenda.",)"
        R"( "parameters": {"type": "object", "properties": {}, "required": []}}}])");
    return value;
}

// The body every call form below stands for: a system message, the user's message, tools.
Json body() {
    // The same keys in the same order as the fields of the request made from parts; the decorator
    // test expects both to go out as identical bytes.
    Json body = Json::parse(R"({"model": "acme-large", "messages": null, "tools": null, "temperature": 0.5})");
    body["messages"] = Json::parse(R"([{"role": "system", "content": "Seja breve."}, {"role": "user", "content": "Oi"}])");
    body["tools"] = tools();
    return body;
}

// The same text in a spelling of its own (spaces, 0.50): it goes out as written.
const std::string& written_text() {
    // Parsing and dumping this text would lose the spaces and turn 0.50 into 0.5, so a byte
    // comparison shows whether a client rewrote it.
    static const std::string text =
        R"({"model": "acme-large", "messages": [{"role": "system", "content": "Seja breve."},)"
        R"( {"role": "user", "content": "Oi"}], "tools": )" +
        tools().dump() + R"(, "temperature": 0.50})";
    return text;
}

// The call takes the base class, so an adapter or decorator is reached the way a host's code would
// reach it, through AsyncOpenAI. The name labels failures.
struct CallForm {
    const char* name;
    std::function<Json(AsyncOpenAI&)> call;
};

// The three call forms, each run to its end on a fresh io_context.
std::vector<CallForm> call_forms() {
    return {
        {"body", [](AsyncOpenAI& client) { return run_sync(client.create_chat_completion(body())); }},
        {"request made from parts",
         [](AsyncOpenAI& client) {
             const Json fields =
                 Json::parse(R"({"model": "acme-large", "messages": null, "tools": null, "temperature": 0.5})");
             const std::string system = "Seja breve.";
             const Json transcript = Json::parse(R"([{"role": "user", "content": "Oi"}])");
             // System text and transcript are handed over separately and together stand for the
             // two messages of body(). The request is given pointers to these locals, which stay
             // alive because run_sync returns only when the call has ended.
             const ChatCompletionRequest request(fields, &system, &transcript, &tools());
             return run_sync(client.create_chat_completion(request));
         }},
        {"text", [](AsyncOpenAI& client) {
             // The model is passed beside the text, which also names it; the tests expect
             // "acme-large" to reach the adapter and the decorator in this form too.
             return run_sync(client.create_chat_completion_text(written_text(), "acme-large"));
         }},
    };
}

// One runtime turn through `client`: an agent with instructions and a tool answers "Oi".
std::string runtime_turn(const std::shared_ptr<AsyncOpenAI>& client) {
    // The tests reply with plain text and no tool call, so the handler's result plays no part; the
    // tool is here to put a definition into the request.
    auto tool = rt::function_tool("consultar_agenda", "Consulta a agenda.", {},
                                  [](rt::RunContextWrapper&, const Json&) -> std::string { return "{}"; });
    auto agent = std::make_shared<rt::Agent>(rt::Agent{.name = "Acme Agent",
                                                       .instructions = "Seja breve.",
                                                       .tools = {tool},
                                                       .model = rt::OpenAIProvider(client).get_model("acme-large")});
    return run_sync(rt::Runner::run(agent, "Oi")).final_output_text();
}

std::string content(const Json& reply) { return reply["choices"][0]["message"]["content"].get<std::string>(); }

TEST(AdapterExamples, TheReadmeAdapterAnswersEveryCallFormAndARuntimeTurn) {
    // The list is global, so entries from an earlier test in the same process would spoil the
    // counts.
    readme_example::completions.clear();
    auto adapter = std::make_shared<readme_example::AcmeAdapter>();   // no key, no endpoint
    const Json expected_messages = body()["messages"];
    for (const CallForm& form : call_forms()) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(content(form.call(*adapter)), "resposta acme");
        // One host call per form. It is an ASSERT because the next lines index the first entry,
        // and the clear at the end of the round makes index 0 belong to the next form.
        ASSERT_EQ(readme_example::completions.size(), 1u);
        EXPECT_EQ(readme_example::completions[0].model, "acme-large");
        EXPECT_EQ(readme_example::completions[0].messages, expected_messages);
        EXPECT_EQ(readme_example::completions[0].tools, tools());
        readme_example::completions.clear();
    }
    // The agent's instructions become the system message and "Oi" the user message, so the turn
    // must hand over the same two messages as the direct calls.
    EXPECT_EQ(runtime_turn(adapter), "resposta acme");
    ASSERT_EQ(readme_example::completions.size(), 1u);
    EXPECT_EQ(readme_example::completions[0].model, "acme-large");
    EXPECT_EQ(readme_example::completions[0].messages, expected_messages);
    // Only the count and the name are compared, as this definition is made by function_tool and
    // not taken from tools().
    ASSERT_EQ(readme_example::completions[0].tools.size(), 1u);
    EXPECT_EQ(readme_example::completions[0].tools[0]["function"]["name"], "consultar_agenda");
    // The adapter answers from the host function, so the client it is built on must hold no
    // connection.
    EXPECT_EQ(adapter->open_connections(), 0u);
}

TEST(AdapterExamples, TheReadmeDecoratorSendsEachRequestAsItIs) {
    vendrask::testing::FakeOpenAIServer server;
    // Four replies for three call forms and one runtime turn; the model list and the request count
    // below rest on the same sum.
    for (int i = 0; i < 4; ++i) server.enqueue(vendrask::testing::chat_completion_text("do servidor"));
    auto client = std::make_shared<readme_example::TimedClient>(
        vendrask::openai::ClientOptions{.api_key = "sk-test-key", .base_url = server.base_url()});
    readme_example::timed_models.clear();
    for (const CallForm& form : call_forms()) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(content(form.call(*client)), "do servidor");
    }
    EXPECT_EQ(runtime_turn(client), "do servidor");
    // Exactly one timing per call, each with the model name, whichever form the call took.
    EXPECT_EQ(readme_example::timed_models, std::vector<std::string>(4, "acme-large"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Requests 0 and 1 must match this dump byte for byte. Request 2 was given as text and must
    // arrive as it was written.
    const std::string canonical = body().dump();
    EXPECT_EQ(requests[0].body_text, canonical);
    EXPECT_EQ(requests[1].body_text, canonical);
    EXPECT_EQ(requests[2].body_text, written_text());   // not written again
    // The agent sets no temperature, while body() has 0.5, so the turn's request is compared by
    // its messages and tool name and not as a whole.
    EXPECT_EQ(requests[3].body["messages"], body()["messages"]);
    EXPECT_EQ(requests[3].body["tools"][0]["function"]["name"], "consultar_agenda");
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
}

TEST(AdapterExamples, TheHeaderAdapterAnswersEveryCallFormAndARuntimeTurn) {
    auto adapter = std::make_shared<header_example::AcmeAdapter>();
    const Json sent = body();
    // The expected reply is the system text followed by the dump of each message, so "Seja breve."
    // occurs twice: once alone and once inside the system message. A form that lost or repeated a
    // message would change the string.
    std::string expected = "Seja breve.";
    for (const Json& message : sent["messages"]) expected += message.dump();
    for (const CallForm& form : call_forms()) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(content(form.call(*adapter)), expected);
    }
    // The same string must come from a runtime turn, although its request differs from body() in
    // other fields: the reply depends on the system text and the messages.
    EXPECT_EQ(runtime_turn(adapter), expected);
}

}  // namespace
