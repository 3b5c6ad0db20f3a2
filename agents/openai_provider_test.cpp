// The runtime over HTTP: the Chat Completions model, the provider, the process-wide
// settings, and a whole conversation against the fake Chat Completions server.
#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/run_sync.hpp"
#include "testing/chat_request_check.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <typeinfo>
#include <limits>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {
namespace {

namespace asio = boost::asio;
using core::Json;
using testing::FakeOpenAIServer;

// Used as the default key of client_for, in the expected Authorization headers and as a text the
// log test searches for, so changing it here keeps all three in step.
const char* const KEY = "sk-test-e2e-0123456789";

using vendrask::testing::run_sync;

// With max_retries at 0 a failed call is not sent again, so each queued reply answers one model
// call and the tests can check exact request counts. The server is read only for its base URL, and
// it must outlive any call made through the client.
std::shared_ptr<openai::AsyncOpenAI> client_for(const FakeOpenAIServer& server, std::string key = KEY) {
    return std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = std::move(key), .base_url = server.base_url(), .max_retries = 0});
}

class RuntimeHttp : public ::testing::Test {
protected:
    // The settings are process-wide, so a client, model name or tracing switch left by an earlier
    // test would change what this one sees. Resetting first gives a known start state even when
    // the settings were touched outside this fixture.
    void SetUp() override { reset_runtime_settings(); }
    // Runs while the server member still exists, since gtest destroys the fixture only after
    // TearDown. The registered client, which points at this server's URL, is therefore dropped
    // before the server goes away.
    void TearDown() override { reset_runtime_settings(); }
    FakeOpenAIServer server;
};

// Every assistant message with tool calls is followed by one tool message per call,
// answering the calls in order.
void expect_tool_calls_answered(const Json& messages) {
    // Tool messages are not skipped after a match. The loop visits them too and passes over them
    // through the role check, so a stray tool message without a call before it is not reported
    // here.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& m = messages[i];
        if (m["role"] != "assistant" || !m.contains("tool_calls")) continue;
        const Json& calls = m["tool_calls"];
        // The last answer sits at index i + calls.size(), which must not pass the last message.
        // With system, user, one assistant call and its answer, i is 2 and 2 + 1 <= 3 holds. The
        // subtraction cannot wrap because the loop body runs only for a non-empty list. A failure
        // here leaves this helper only, and the calling test goes on.
        ASSERT_LE(i + calls.size(), messages.size() - 1) << messages.dump();
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const Json& answer = messages[i + 1 + k];
            EXPECT_EQ(answer["role"], "tool") << messages.dump();
            // Answers are matched by position as well as by id, so two answers in swapped order
            // fail even though each call has one.
            EXPECT_EQ(answer["tool_call_id"], calls[k]["id"]) << messages.dump();
        }
    }
}

// Three replies drive three model calls: triage asks for the handoff, the specialist calls its
// tool, then the specialist answers. Each recorded request is then compared with what the agent in
// charge at that moment should have sent.
TEST_F(RuntimeHttp, TriageHandsOffToASpecialistWhichCallsAToolAndAnswers) {
    auto client = client_for(server);
    set_default_openai_client(client);
    set_default_openai_api("chat_completions");

    // The tool's handler writes here through a reference capture, so this variable is declared
    // before the tool and outlives the run.
    Json tool_args;
    // The docstring is taken apart for the model. Its first line becomes the tool's description
    // and each entry under Args becomes the description of that parameter, as slots_tool below
    // expects. The true flag marks professional_id as optional.
    auto slots = function_tool(
        "list_available_slots",
        "List available appointment slots in the given window.\n\n    Args:\n        start_date: ISO date (YYYY-MM-DD) "
        "the search starts at, inclusive.\n        end_date: ISO date the search ends at, inclusive.\n        "
        "professional_id: Optional filter by professional/staff identifier.\n    ",
        {{"start_date"}, {"end_date"}, {"professional_id", true}},
        [&](RunContextWrapper&, const Json& args) -> std::string {
            tool_args = args;
            // This text is expected to be replayed unchanged as the content of the tool message in
            // the third request, including its spacing.
            return R"({"status": "pending_client_persist", "operation": "list_available_slots"})";
        });
    auto scheduling = std::make_shared<Agent>(Agent{.name = "Scheduling Agent",
                                                    .handoff_description = "Agenda consultas.",
                                                    .instructions = "Você agenda consultas.",
                                                    .tools = {slots},
                                                    .model = std::string("gpt-test")});
    // Triage lists the specialist in its handoffs, so the specialist has to exist first; the link
    // back can only be added once both are built.
    auto triage = std::make_shared<Agent>(Agent{.name = "Triage Agent",
                                                .handoff_description = "Encaminha.",
                                                .instructions = "Você é o agente de triagem.",
                                                .handoffs = {scheduling},
                                                .model = std::string("gpt-test")});
    scheduling->handoffs = {triage};   // a cycle, broken below

    // Replies are queued in the order the calls will be made, and all of them before the run
    // starts, because run_sync returns only when the whole conversation is over.
    server.enqueue(testing::chat_completion_tool_calls({{.name = "transfer_to_scheduling_agent", .id = "call_h"}}));
    server.enqueue(testing::chat_completion_tool_calls(
        {{.name = "list_available_slots",
          .arguments = Json{{"start_date", "2024-05-01"}, {"end_date", "2024-05-02"}, {"professional_id", nullptr}},
          .id = "call_t"}}));
    server.enqueue(testing::chat_completion_text("Temos horário às 10h."));

    // The conversation needs three turns, so the limit of 10 plays no part in the outcome.
    RunResult result = run_sync(Runner::run(triage, "Quero marcar uma consulta", {.max_turns = 10}));

    EXPECT_EQ(result.final_output_text(), "Temos horário às 10h.");
    // The handoff must stick: the agent that gave the answer is reported, compared by pointer, and
    // not the one the run started with.
    EXPECT_EQ(result.last_agent, scheduling);
    // Usage is summed over the whole run, across both agents: three requests, and a total of 45
    // that equals 30 input plus 15 output tokens.
    EXPECT_EQ(result.usage, (Usage{.requests = 3, .input_tokens = 30, .output_tokens = 15, .total_tokens = 45}));
    // The explicit null for the optional argument has to reach the handler as null. Dropping the
    // key would make this comparison fail.
    EXPECT_EQ(tool_args, Json({{"start_date", "2024-05-01"}, {"end_date", "2024-05-02"}, {"professional_id", nullptr}}));

    // The deduced type makes this a copy of the server's records, so the references to request
    // bodies taken below stay valid for the rest of the test.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/chat/completions");
        EXPECT_EQ(r.header("authorization"), std::optional<std::string>(std::string("Bearer ") + KEY));
        EXPECT_EQ(r.body["model"], "gpt-test");
        expect_tool_calls_answered(r.body["messages"]);
    }

    // A handoff is offered to the model as a function without parameters. The name is the agent's
    // name in lower case with underscores after transfer_to_, so "Scheduling Agent" gives
    // transfer_to_scheduling_agent, and the agent's handoff_description is appended to a fixed
    // sentence.
    const Json handoff_to_scheduling = Json::parse(R"({"type": "function", "function": {
        "name": "transfer_to_scheduling_agent",
        "description": "Handoff to the Scheduling Agent agent to handle the request. Agenda consultas.",
        "parameters": {"type": "object", "additionalProperties": false, "properties": {}, "required": []},
        "strict": true}})");
    const Json handoff_to_triage = Json::parse(R"({"type": "function", "function": {
        "name": "transfer_to_triage_agent",
        "description": "Handoff to the Triage Agent agent to handle the request. Encaminha.",
        "parameters": {"type": "object", "additionalProperties": false, "properties": {}, "required": []},
        "strict": true}})");
    // The optional professional_id is still listed under required. That it may be left out is
    // expressed by the null alternative in its type, so the model has to send it, as a string or
    // as null.
    const Json slots_tool = Json::parse(R"({"type": "function", "function": {
        "name": "list_available_slots",
        "description": "List available appointment slots in the given window.",
        "parameters": {"type": "object", "properties": {
            "start_date": {"type": "string", "description": "ISO date (YYYY-MM-DD) the search starts at, inclusive."},
            "end_date": {"type": "string", "description": "ISO date the search ends at, inclusive."},
            "professional_id": {"anyOf": [{"type": "string"}, {"type": "null"}],
                                "description": "Optional filter by professional/staff identifier."}},
            "required": ["start_date", "end_date", "professional_id"], "additionalProperties": false},
        "strict": true}})");

    // 1. Triage: its own system message, the user message, its handoff.
    const Json& first = requests[0].body;
    EXPECT_EQ(first["messages"], Json::parse(R"([
        {"role": "system", "content": "Você é o agente de triagem."},
        {"role": "user", "content": "Quero marcar uma consulta"}])"));
    // Triage has no tools of its own, so the handoff is the whole list.
    EXPECT_EQ(first["tools"], Json::array({handoff_to_scheduling}));
    EXPECT_FALSE(first.contains("response_format"));

    // 2. The specialist: its system message, the replayed handoff, its tool and handoff.
    const Json& second = requests[1].body;
    // The system message is left out on purpose, because it belongs to the agent in charge and not
    // to the transcript. The handoff is replayed like a tool call, with "{}" as arguments and an
    // answer naming the new agent.
    const Json transcript_after_handoff = Json::parse(R"([
        {"role": "user", "content": "Quero marcar uma consulta"},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "call_h", "type": "function",
            "function": {"name": "transfer_to_scheduling_agent", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "call_h", "content": "{\"assistant\": \"Scheduling Agent\"}"}])");
    // The specialist's own system text goes in front of the shared transcript. If triage's text
    // were replayed as well, the comparison of the full list would fail.
    Json expected_second = Json::array({Json{{"role", "system"}, {"content", "Você agenda consultas."}}});
    for (const auto& m : transcript_after_handoff) expected_second.push_back(m);
    EXPECT_EQ(second["messages"], expected_second);
    // Order matters in this comparison: an agent's tools come first, its handoffs after them.
    EXPECT_EQ(second["tools"], Json::array({slots_tool, handoff_to_triage}));

    // 3. The tool call and its output replayed, then the answer.
    const Json& third = requests[2].body;
    // The six are the system message, the user message, the handoff call with its answer, and the
    // tool call with its answer. That puts the last pair at indexes 4 and 5.
    ASSERT_EQ(third["messages"].size(), 6u);
    EXPECT_EQ(third["messages"][0]["content"], "Você agenda consultas.");
    EXPECT_EQ(third["messages"][4]["tool_calls"][0]["id"], "call_t");
    EXPECT_EQ(third["messages"][4]["tool_calls"][0]["function"]["name"], "list_available_slots");
    EXPECT_EQ(third["messages"][5], Json::parse(R"({"role": "tool", "tool_call_id": "call_t",
        "content": "{\"status\": \"pending_client_persist\", \"operation\": \"list_available_slots\"}"})"));

    // The result replays as the next turn's input.
    Json next = result.to_input_list();
    // This is six again, but made up differently from the third request: there is no system
    // message, and the final answer has been added at the end.
    ASSERT_EQ(next.size(), 6u);
    EXPECT_EQ(next.back(), Json({{"role", "assistant"}, {"content", "Temos horário às 10h."}}));

    // Done after the last use of the agents. While the cycle stands, each agent keeps the other
    // alive and neither would be released when the local pointers go.
    scheduling->handoffs.clear();
}

// The instructions, the question and the reply share the marker SEGREDO, so one search covers all
// three kinds of content, and a second search covers the API key.
TEST_F(RuntimeHttp, LogsCallsAtDebugWithoutContentsOrKeys) {
    set_default_openai_client(client_for(server));
    auto agent = std::make_shared<Agent>(Agent{.name = "Solo", .instructions = "SEGREDO-INSTRUCOES"});
    server.enqueue(testing::chat_completion_text("SEGREDO-RESPOSTA"));
    // Created before the run, since it has to be in place when the request and the reply are
    // logged.
    testing::LogCapture logs;
    run_sync(Runner::run(agent, "SEGREDO-PERGUNTA"));

    auto records = logs.records("vendrask.runtime");
    ASSERT_FALSE(records.empty());
    bool saw_request = false, saw_reply = false;
    for (const auto& r : records) {
        EXPECT_EQ(r.levelno, core::logging::DEBUG) << r.message;
        for (const char* secret : {"SEGREDO", KEY}) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        // Calling rfind with position 0 can match only at the start of the message, which makes
        // this a prefix test. Rewording either prefix in the model's log lines breaks it.
        saw_request = saw_request || r.message.rfind("Chat Completions request:", 0) == 0;
        saw_reply = saw_reply || r.message.rfind("Chat Completions reply:", 0) == 0;
    }
    EXPECT_TRUE(saw_request);
    EXPECT_TRUE(saw_reply);
}

// The same agent object runs twice with only the process-wide name changed in between. The name
// must therefore be looked up at each run and not stored in the agent the first time.
TEST_F(RuntimeHttp, AgentWithoutModelUsesTheDefaultModelName) {
    set_default_openai_client(client_for(server));
    auto agent = std::make_shared<Agent>(Agent{.name = "Solo"});
    server.enqueue(testing::chat_completion_text("a"));
    server.enqueue(testing::chat_completion_text("b"));
    run_sync(Runner::run(agent, "x"));
    set_default_model_name("gpt-other");
    run_sync(Runner::run(agent, "x"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body["model"], std::string(DEFAULT_MODEL_NAME));
    EXPECT_EQ(requests[1].body["model"], "gpt-other");
    EXPECT_FALSE(requests[0].body["messages"][0]["role"] == "system");   // no instructions, no system message
}

// The fixture's reset leaves no registered client and no missing-client check, which is what lets
// the run reach the client built from the environment.
TEST_F(RuntimeHttp, ClientFromTheEnvironmentWhenNoneIsRegistered) {
    testing::EnvGuard env;
    env.set("OPENAI_API_KEY", "sk-from-env");
    // Without this the client built from the environment would not talk to the fake server.
    env.set("OPENAI_BASE_URL", server.base_url());
    auto agent = std::make_shared<Agent>(Agent{.name = "Solo", .model = std::string("gpt-env")});
    server.enqueue(testing::chat_completion_text("ok"));
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(Runner::run(agent, "x"));
    EXPECT_EQ(server.requests().at(0).header("authorization"), std::optional<std::string>("Bearer sk-from-env"));

    // A changed key builds a new client.
    env.set("OPENAI_API_KEY", "sk-rotated");
    run_sync(Runner::run(agent, "x"));
    EXPECT_EQ(server.requests().at(1).header("authorization"), std::optional<std::string>("Bearer sk-rotated"));

    env.unset("OPENAI_API_KEY");
    EXPECT_THROW(run_sync(Runner::run(agent, "x")), UserError);
    // The count stays at the two earlier runs, so the refusal comes before anything is sent. It
    // also shows that the client built for the earlier key is not reused once the variable is
    // gone.
    EXPECT_EQ(server.request_count(), 2u);
}

// Both clients point at the same server and differ only in their key, so the Authorization header
// tells which one carried a call.
TEST_F(RuntimeHttp, ProviderBindsModelsToItsClient) {
    auto mine = client_for(server);
    auto registered = client_for(server, "sk-registered");
    set_default_openai_client(registered);

    auto model = OpenAIProvider(mine, false).get_model("gpt-4o-mini");
    // get_model returns the base type, and the cast reaches the accessors of the concrete class.
    // The raw pointer is valid only while the shared pointer it came from is held.
    auto* chat = dynamic_cast<OpenAIChatCompletionsModel*>(model.get());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->model(), "gpt-4o-mini");
    EXPECT_EQ(chat->client(), mine);

    // With neither a client nor a name given, both come from the process-wide settings.
    auto by_default = OpenAIProvider().get_model(std::nullopt);
    auto* chat2 = dynamic_cast<OpenAIChatCompletionsModel*>(by_default.get());
    ASSERT_NE(chat2, nullptr);
    EXPECT_EQ(chat2->client(), registered);
    EXPECT_EQ(chat2->model(), get_default_model_name());
    // Every call gives a new model object.
    EXPECT_NE(OpenAIProvider(mine).get_model("m"), OpenAIProvider(mine).get_model("m"));

    // The model object used as an agent's model talks through its own client.
    auto agent = std::make_shared<Agent>(Agent{.name = "Solo", .model = model});
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(Runner::run(agent, "x"));
    // The header carries KEY and not sk-registered: a model object bound to a client ignores the
    // registered default.
    EXPECT_EQ(server.requests().at(0).header("authorization"), std::optional<std::string>(std::string("Bearer ") + KEY));
    EXPECT_EQ(server.requests().at(0).body["model"], "gpt-4o-mini");
}

TEST_F(RuntimeHttp, OnlyChatCompletionsIsSpoken) {
    // The constructor itself refuses, so a wrong setting shows up before any model is asked for.
    // The next check does the same with no client given.
    EXPECT_THROW(OpenAIProvider(client_for(server), true), UserError);
    EXPECT_THROW(OpenAIProvider({.use_responses = true}), UserError);
    EXPECT_THROW(set_default_openai_api("responses"), UserError);
    // The value has to match in full; a shortened form is refused as well.
    EXPECT_THROW(set_default_openai_api("chat"), UserError);
    // Read after two refused calls, to show that neither of them changed the stored value.
    EXPECT_EQ(get_default_openai_api(), "chat_completions");
    EXPECT_NO_THROW(set_default_openai_api("chat_completions"));
}

TEST_F(RuntimeHttp, ProcessWideSwitchesAndReset) {
    auto client = client_for(server);
    EXPECT_EQ(get_default_openai_client(), nullptr);
    // False is passed because the parameter defaults to true; the getter's answer can then only
    // come from this call.
    set_default_openai_client(client, false);
    EXPECT_EQ(get_default_openai_client(), client);
    EXPECT_FALSE(default_openai_client_used_for_tracing());
    EXPECT_FALSE(is_tracing_disabled());
    set_tracing_disabled(true);
    EXPECT_TRUE(is_tracing_disabled());
    reset_runtime_settings();
    EXPECT_EQ(get_default_openai_client(), nullptr);
    EXPECT_FALSE(is_tracing_disabled());
    EXPECT_EQ(get_default_model_name(), std::string(DEFAULT_MODEL_NAME));
}

// Two runs of one typed agent, the first answered with JSON that fits the type and the second with
// prose. The request side is checked on the first run's body.
TEST_F(RuntimeHttp, StructuredOutputRequestAndValidation) {
    set_default_openai_client(client_for(server));
    using core::typed::Field;
    using core::typed::FieldType;
    auto type = core::typed::ModelType::create(
        "GuardrailValidationOutput",
        {Field{.name = "is_in_scope", .type = FieldType::boolean(), .description = "Se está no escopo."},
         Field{.name = "reasoning", .type = FieldType::text(), .description = "Por quê."}},
        "Output model for guardrail validation.");
    auto agent = std::make_shared<Agent>(Agent{.name = "Checker", .instructions = "Check."});
    auto typed_agent = agent->clone({.output_type = type});
    server.enqueue(testing::chat_completion_text(R"({"is_in_scope": false, "reasoning": "fora"})"));
    server.enqueue(testing::chat_completion_text("Não consigo responder em JSON."));

    RunResult good = run_sync(Runner::run(typed_agent, "x"));
    RunResult bad = run_sync(Runner::run(typed_agent, "x"));

    EXPECT_TRUE(good.final_output_validated);
    EXPECT_EQ(good.final_output, Json::parse(R"({"is_in_scope": false, "reasoning": "fora"})"));
    // A reply that does not fit the output type does not raise. The caller gets the plain text,
    // and this flag is the way to tell the two outcomes apart.
    EXPECT_FALSE(bad.final_output_validated);
    EXPECT_EQ(bad.final_output_text(), "Não consigo responder em JSON.");
    const Json body = server.requests().at(0).body;
    EXPECT_EQ(body["response_format"], response_format(*type));
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "GuardrailValidationOutput");
    EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
    // An agent with neither tools nor handoffs sends no tools member at all, not an empty list.
    EXPECT_FALSE(body.contains("tools"));
}

// A tool that changes its agent's output type during a run: the run keeps the type it
// read when the agent took its first turn, for the request's response format and for
// the final reply's validation alike; the change shows in the next run.
TEST_F(RuntimeHttp, AnOutputTypeChangedDuringARunTakesEffectAtTheNextRun) {
    set_default_openai_client(client_for(server));
    using core::typed::Field;
    using core::typed::FieldType;
    const auto verdict = core::typed::ModelType::create(
        "Verdict", {Field{.name = "is_in_scope", .type = FieldType::boolean()},
                    Field{.name = "reasoning", .type = FieldType::text()}});
    const auto ticket = core::typed::ModelType::create("Ticket", {Field{.name = "protocolo", .type = FieldType::text()}});
    const std::string verdict_reply = R"({"is_in_scope": true, "reasoning": "ok"})";
    const std::string ticket_reply = R"({"protocolo": "AUR-1"})";
    struct Case {
        const char* label;
        core::typed::ModelTypePtr before;   // null: text output
        core::typed::ModelTypePtr after;
    };
    // The three transitions cover a type replaced by a type, a type appearing and a type
    // disappearing, because a null type takes its own path in the request and in the validation.
    for (const Case& c : {Case{"one type for another", verdict, ticket}, Case{"text for a type", nullptr, ticket},
                          Case{"a type for text", verdict, nullptr}}) {
        SCOPED_TRACE(c.label);
        // The server is shared by the three passes; clearing its records lets the count of two and
        // the index 0 below refer to this pass alone.
        server.clear_requests();
        auto agent = std::make_shared<Agent>(Agent{.name = "Judge", .instructions = "Judge.", .output_type = c.before});
        // The agent owns its tools and the tool's handler needs the agent. An owning pointer in
        // the capture would close a cycle, so the handler gets a weak one.
        std::weak_ptr<Agent> self = agent;
        const auto after = c.after;
        agent->tools = {function_tool("switch_type", "Switches.", {},
                                      [self, after](RunContextWrapper&, const Json&) -> std::string {
                                          // The lock succeeds because the local agent pointer is
                                          // held until the run has returned.
                                          self.lock()->output_type = after;
                                          return "switched";
                                      })};
        // The final reply has to fit the type the run started with, although the tool has replaced
        // that type by the time the reply arrives.
        const std::string first_reply = c.before ? verdict_reply : "texto";
        server.enqueue(testing::chat_completion_tool_calls({{.name = "switch_type", .id = "call_s"}}));
        server.enqueue(testing::chat_completion_text(first_reply));

        RunResult during = run_sync(Runner::run(agent, "x"));

        // Confirms that the tool really made the change. If it had not run, the checks below would
        // pass without proving anything.
        ASSERT_EQ(agent->output_type, c.after);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Both requests are checked, and the second is the one that counts, since it is sent after
        // the tool has switched the type.
        for (const auto& r : requests) {
            if (c.before) {
                EXPECT_EQ(r.body["response_format"], response_format(*c.before));
            } else {
                EXPECT_FALSE(r.body.contains("response_format")) << r.body.dump();
            }
        }
        EXPECT_EQ(during.final_output_validated, c.before != nullptr);
        if (c.before) {
            EXPECT_EQ(during.final_output, Json::parse(first_reply));
            ASSERT_TRUE(during.final_output_instance.has_value());
            // The parsed instance must belong to the type from the start of the run, which shows
            // that validation used it and not the one now stored in the agent.
            EXPECT_EQ(during.final_output_instance->type(), c.before);
        } else {
            // With text output the result is a JSON string holding the reply, not a parsed value.
            EXPECT_EQ(during.final_output, Json("texto"));
        }

        // The next run reads the new type, for the request and the reply alike.
        server.clear_requests();
        // The same agent now needs a reply that fits the new type; the plain text is used when the
        // switch removed the type.
        const std::string second_reply = c.after ? ticket_reply : "texto";
        server.enqueue(testing::chat_completion_text(second_reply));
        RunResult next = run_sync(Runner::run(agent, "x"));
        const Json body = server.requests().at(0).body;
        if (c.after) {
            EXPECT_EQ(body["response_format"], response_format(*c.after));
        } else {
            EXPECT_FALSE(body.contains("response_format")) << body.dump();
        }
        EXPECT_EQ(next.final_output_validated, c.after != nullptr);
        EXPECT_EQ(next.final_output, c.after ? Json::parse(second_reply) : Json(second_reply));
        agent->tools.clear();
    }
}

// The first failure is an HTTP status and surfaces as the client's own error type. The second is a
// successful response without any choice, which the model refuses while reading it.
TEST_F(RuntimeHttp, ProviderErrorsReachTheCaller) {
    set_default_openai_client(client_for(server));
    auto agent = std::make_shared<Agent>(Agent{.name = "Solo"});
    server.enqueue(testing::FakeResponse::error(400, "bad model"));
    EXPECT_THROW(run_sync(Runner::run(agent, "x")), openai::BadRequestError);
    server.enqueue(testing::FakeResponse::json(Json{{"id", "x"}, {"choices", Json::array()}}));
    EXPECT_THROW(run_sync(Runner::run(agent, "x")), ModelBehaviorError);
}

// A Chat Completions reply with a chosen message and finish reason.
Json reply_with(Json message, const char* finish_reason) {
    // Starts from a complete stock reply and swaps two members, so everything else in the reply
    // stays as the fake server normally sends it.
    Json body = testing::chat_completion_text("x");
    body["choices"][0]["message"] = std::move(message);
    body["choices"][0]["finish_reason"] = finish_reason;
    return body;
}

// How a final reply the provider did not finish normally reaches the caller: as the
// answer with a mark and a log line, or (filtered with nothing to show) as an error.
TEST_F(RuntimeHttp, FinalRepliesTheProviderDidNotFinishNormally) {
    set_default_openai_client(client_for(server));
    struct Case {
        const char* label;
        Json reply;
        bool throws;             // ContentFilterError
        std::string output;
        bool truncated;
        bool refused;
        int level;               // level of the runtime's record naming the agent; 0: none
    };
    // A filtered reply is an error only when no text is left, whether as null or as "". With part
    // of the text left it is treated like a length cut: returned, and marked truncated. A refusal
    // replaces the missing content with its own text and is logged at INFO. For the throwing rows
    // the output and the two flags are not read.
    const std::vector<Case> cases = {
        {"stop", reply_with({{"role", "assistant"}, {"content", "Olá! Como posso ajudar?"}}, "stop"), false,
         "Olá! Como posso ajudar?", false, false, 0},
        {"length", reply_with({{"role", "assistant"}, {"content", "Olá! Como posso aj"}}, "length"), false,
         "Olá! Como posso aj", true, false, core::logging::WARNING},
        {"content filter, nothing left",
         reply_with({{"role", "assistant"}, {"content", nullptr}}, "content_filter"), true, "", false, false,
         core::logging::WARNING},
        {"content filter, empty text", reply_with({{"role", "assistant"}, {"content", ""}}, "content_filter"), true,
         "", false, false, core::logging::WARNING},
        {"content filter, part of the text",
         reply_with({{"role", "assistant"}, {"content", "Claro, o procedimento"}}, "content_filter"), false,
         "Claro, o procedimento", true, false, core::logging::WARNING},
        {"refusal",
         reply_with({{"role", "assistant"}, {"content", nullptr}, {"refusal", "Não posso ajudar com isso."}}, "stop"),
         false, "Não posso ajudar com isso.", false, true, core::logging::INFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto agent = std::make_shared<Agent>(Agent{.name = "Triage Agent", .instructions = "Atenda."});
        server.enqueue(testing::FakeResponse::json(c.reply));
        // One capture per case, so that records from an earlier case do not count towards this
        // one.
        testing::LogCapture logs;
        if (c.throws) {
            // Written as try and catch because the exception's fields are inspected. Only a
            // ContentFilterError is caught here; any other exception leaves the test body and
            // gtest reports it as a failure.
            try {
                run_sync(Runner::run(agent, "oi"));
                ADD_FAILURE() << "no error";
            } catch (const ContentFilterError& e) {
                EXPECT_EQ(e.agent_name, "Triage Agent");
                EXPECT_EQ(e.finish_reason, "content_filter");
                EXPECT_EQ(e.type_name(), "ContentFilterError");
                const std::string what = e.what();
                EXPECT_NE(what.find("'Triage Agent'"), std::string::npos) << what;
                EXPECT_NE(what.find("content_filter"), std::string::npos) << what;
                // A caller that handles only ModelBehaviorError must catch this one too, so the
                // inheritance is part of what is tested.
                EXPECT_NE(dynamic_cast<const ModelBehaviorError*>(&e), nullptr);
            }
        } else {
            RunResult result = run_sync(Runner::run(agent, "oi"));
            EXPECT_EQ(result.final_output_text(), c.output);
            EXPECT_EQ(result.truncated, c.truncated);
            EXPECT_EQ(result.refused, c.refused);
            EXPECT_EQ(result.raw_responses.back().finish_reason, std::optional<std::string>(c.reply["choices"][0]["finish_reason"].get<std::string>()));
        }
        std::vector<testing::CapturedRecord> naming;
        for (const auto& r : logs.records("vendrask.runtime")) {
            // Each model call also writes DEBUG records for its request and reply. Leaving those
            // out keeps just the records about how the reply ended.
            if (r.levelno > core::logging::DEBUG) naming.push_back(r);
        }
        if (c.level == 0) {
            // The streamed message is evaluated only when the expectation fails, which means the
            // list has an element, so front() is not called on an empty list.
            EXPECT_TRUE(naming.empty()) << naming.front().message;
            continue;
        }
        // Fatal, because the lines below read element 0. Exactly one record is expected: the
        // outcome must be logged, and not twice.
        ASSERT_EQ(naming.size(), 1u);
        EXPECT_EQ(naming[0].levelno, c.level);
        EXPECT_NE(naming[0].message.find("'Triage Agent'"), std::string::npos) << naming[0].message;
        // The reply's text never reaches the log.
        for (const char* text : {"Olá", "Claro", "Não posso"}) {
            EXPECT_EQ(naming[0].message.find(text), std::string::npos) << naming[0].message;
        }
    }
}

// A 2xx reply holding a member nested far deeper than any reply needs fails the call
// with an error; nothing walks the value recursively (a copy of the result would).
TEST_F(RuntimeHttp, DeeplyNestedReplyIsRefused) {
    set_default_openai_client(client_for(server));
    const std::size_t depth = 100000;
    // The nested value is made as plain text, since building it as a Json and dumping it would
    // itself recurse 100000 levels.
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Json body = testing::chat_completion_text("ok");
    std::string text = body.dump();
    // The dump of an object ends in its closing brace, so inserting at size() - 1 adds a last
    // member. For example {"id":"x"} has 10 characters, and the insertion at 9 gives {"id":"x",
    // "extra": ...}.
    text.insert(text.size() - 1, ", \"extra\": " + deep);
    server.enqueue(testing::FakeResponse::raw(200, text, "application/json"));
    auto agent = std::make_shared<Agent>(Agent{.name = "Solo"});
    EXPECT_THROW(run_sync(Runner::run(agent, "oi")), core::Error);

    // Tool arguments sent as a nested value rather than text: refused the same way.
    Json nested = Json::array();
    // Each pass moves the value into a new one-element array instead of copying it. Starting from
    // one empty array, 2000 passes give 2001 levels.
    for (int i = 0; i < 2000; ++i) nested = Json::array({std::move(nested)});
    Json call_reply = testing::chat_completion_tool_calls({{.name = "f", .id = "c1"}});
    call_reply["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = std::move(nested);
    // Calls the static reader directly, with no client or HTTP parse in front, so the refusal has
    // to come from the model's own check.
    EXPECT_THROW(OpenAIChatCompletionsModel::parse_response(std::move(call_reply)), ModelBehaviorError);
}

// Token counts come from outside: out-of-range values never overflow a sum.
TEST(ChatCompletionsModel, TokenCountsAreClampedAndSumsSaturate) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* usage;
        std::int64_t input, output, total;
    };
    // A missing total is the sum of the two counts, capped at MAX: MAX + 5 gives MAX. A total that
    // is present is read on its own, so in the fourth row -1 gives 0 and not 0 + 3. Fractions are
    // cut off, 3.9 to 3, and text, null, booleans and NaN count as 0. The last row uses 2^63 -
    // 1024, the largest double below 2^63, which still fits and must not be clamped.
    const std::vector<Case> cases = {
        {R"({"prompt_tokens": 9223372036854775807, "completion_tokens": 5})", MAX, 5, MAX},
        {R"({"prompt_tokens": 18446744073709551615, "completion_tokens": 1})", MAX, 1, MAX},
        {R"({"prompt_tokens": 1e300, "completion_tokens": -1e300, "total_tokens": 1e19})", MAX, 0, MAX},
        {R"({"prompt_tokens": -7, "completion_tokens": 3.9, "total_tokens": -1})", 0, 3, 0},
        {R"({"prompt_tokens": "12", "completion_tokens": null, "total_tokens": true})", 0, 0, 0},
        {R"({"prompt_tokens": 9.3e18, "completion_tokens": 9223372036854775807})", MAX, MAX, MAX},
        {R"({"prompt_tokens": 9.2233720368547748e18, "completion_tokens": NaN})", 9223372036854774784, 0,
         9223372036854774784},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        Json body = Json::parse(R"({"choices": [{"message": {"content": "a"}}]})");
        // Read with core::loads because the last row contains NaN, which Json::parse rejects as
        // invalid JSON.
        body["usage"] = core::loads(c.usage);
        ModelResponse r = OpenAIChatCompletionsModel::parse_response(body);
        EXPECT_EQ(r.usage.input_tokens, c.input);
        EXPECT_EQ(r.usage.output_tokens, c.output);
        EXPECT_EQ(r.usage.total_tokens, c.total);
        Usage sum;
        sum.add(r.usage);
        sum.add(r.usage);
        // Adding the same counts twice would wrap to a negative number if MAX + MAX were not
        // capped; a sum no smaller than one part rules that out.
        EXPECT_GE(sum.input_tokens, r.usage.input_tokens);
        EXPECT_EQ(sum.requests, 2);
    }
    // Checks the other end of the range. Parsed replies never give negative counts, but add()
    // takes any Usage, and the minimum plus -1 has to stay at the minimum.
    Usage low{.requests = 0, .input_tokens = std::numeric_limits<std::int64_t>::min(), .output_tokens = 0,
              .total_tokens = 0};
    low.add(Usage{.requests = 0, .input_tokens = -1, .output_tokens = 0, .total_tokens = 0});
    EXPECT_EQ(low.input_tokens, std::numeric_limits<std::int64_t>::min());
}

// The body a run sends for each model call is exactly the body the model builds from
// the request it was given: the cached tool definitions and response format change
// nothing, and a change of the agent between runs shows in the next body.
TEST_F(RuntimeHttp, RequestBodiesMatchTheModelsOwnBuild) {
    auto client = client_for(server);
    auto model = std::make_shared<OpenAIChatCompletionsModel>("gpt-test", client);
    // Before each model call the hook builds the body itself from the request it is shown. That
    // gives one expected body per call, in the order the calls are sent.
    struct Recorder : RunHooks {
        std::vector<Json> built;
        std::shared_ptr<OpenAIChatCompletionsModel> model;
        asio::awaitable<void> on_llm_start(RunContextWrapper&, const Agent&, const ModelRequest& request) override {
            // Works on a copy because the hook receives the run's own request as const; dropping
            // the prepared parts here leaves the request that is sent untouched.
            ModelRequest plain = request;
            plain.prepared.reset();   // what the model builds without the runner's cache
            built.push_back(model->build_request_body(plain));
            co_return;
        }
    };
    auto recorder = std::make_shared<Recorder>();
    recorder->model = model;
    auto slots = function_tool("list_available_slots", "Lista horários.\n\nArgs:\n    start_date: Início.\n",
                               {{"start_date"}, {"professional_id", true}},
                               [](RunContextWrapper&, const Json&) -> std::string { return "{}"; });
    using core::typed::Field;
    using core::typed::FieldType;
    auto verdict = core::typed::ModelType::create(
        "Verdict", {Field{.name = "ok", .type = FieldType::boolean(), .description = "Aprovado."}}, "Um veredito.");
    auto scheduling = std::make_shared<Agent>(Agent{.name = "Scheduling Agent",
                                                    .handoff_description = "Agenda.",
                                                    .instructions = "Agende.",
                                                    .tools = {slots},
                                                    .model = model});
    auto triage = std::make_shared<Agent>(
        Agent{.name = "Triage Agent", .instructions = "Encaminhe.", .handoffs = {scheduling}, .model = model});
    scheduling->handoffs = {triage};

    // One full conversation of three calls, always starting at triage. It runs twice against the
    // same agents, so anything kept from the first run has a chance to be wrongly reused in the
    // second.
    auto run_turn = [&] {
        server.enqueue(testing::chat_completion_tool_calls({{.name = "transfer_to_scheduling_agent", .id = "h"}}));
        server.enqueue(testing::chat_completion_tool_calls(
            {{.name = "list_available_slots", .arguments = Json{{"start_date", "2024-05-01"}}, .id = "t"}}));
        // This text serves both runs: the first returns it as plain text, and in the second it
        // also fits the output type set in between.
        server.enqueue(testing::chat_completion_text(R"({"ok": true})"));
        RunOptions options;
        options.hooks = recorder;
        return run_sync(Runner::run(triage, "Quero marcar", std::move(options)));
    };
    run_turn();
    // The agent changes between runs: another description, an output type, a renamed target.
    scheduling->handoff_description = "Agenda e remarca.";
    // The agent holds this same tool object, so changing it here changes what the next run has to
    // send.
    slots->description = "Lista os horários livres.";
    scheduling->output_type = verdict;
    RunResult second = run_turn();
    EXPECT_TRUE(second.final_output_validated);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    ASSERT_EQ(recorder->built.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // Compares bytes and not parsed values, so member order, spacing and escaping count too.
        // The dump arguments ask for compact output with invalid UTF-8 replaced.
        EXPECT_EQ(requests[i].body_text, recorder->built[i].dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // Requests 0 to 2 belong to the first run and 3 to 5 to the second. Index 3 is triage offering
    // the handoff, and index 4 is the specialist's first turn with its tool and new output type.
    // Index 1 is that same turn before the change.
    EXPECT_NE(requests[3].body_text.find("Agenda e remarca."), std::string::npos);
    EXPECT_NE(requests[4].body_text.find("Lista os horários livres."), std::string::npos);
    EXPECT_TRUE(requests[4].body.contains("response_format"));
    EXPECT_FALSE(requests[1].body.contains("response_format"));
    scheduling->handoffs.clear();
}

// Client subclasses as hosts write them: one that only adds a header (a protected
// hook), and a decorator that overrides send_chat_completion, records what it gets and
// then sends it through the base class.
class TenantHeaderClient : public openai::AsyncOpenAI {
public:
    using AsyncOpenAI::AsyncOpenAI;

protected:
    void add_auth_headers(openai::Headers& headers) const override {
        // The base class runs first so that its authentication headers are still sent; the extra
        // header is appended to them.
        AsyncOpenAI::add_auth_headers(headers);
        headers.emplace_back("X-Tenant", "acme");
    }
};

class RecordingDecoratorClient : public TenantHeaderClient {
public:
    using TenantHeaderClient::TenantHeaderClient;
    std::vector<Json> seen;
    std::vector<std::string> disagreements;
    // Addresses into a transcript that the run owns. They are kept only to be compared and must
    // not be followed once the run is over.
    std::vector<const Json*> first_turns;   // where the first message after the system one is read

protected:
    asio::awaitable<Json> send_chat_completion(const openai::ChatCompletionRequest& request,
                                               openai::RequestOptions options) override {
        seen.push_back(request.body());
        disagreements.push_back(testing::request_disagreement(request));
        // The reader gives access to the messages where they lie, so the address taken below is
        // that of the message itself. Index 1 is the first one after the system message.
        const auto messages = request.messages();
        first_turns.push_back(messages.size() > 1 ? &messages[1] : nullptr);
        // The qualified name skips virtual dispatch, which would otherwise call this override
        // again. add_auth_headers stays virtual, so the tenant header is still added. The request
        // is held by reference across the suspension and must live until the send has finished.
        co_return co_await AsyncOpenAI::send_chat_completion(request, std::move(options));
    }
};

// The same turn through a plain client, a subclass that only overrides a hook and a
// decorator sends the same bytes; the decorator is handed each request as the model
// builds it (not text read back), once per call, in parts that refer to the run's own
// transcript.
TEST_F(RuntimeHttp, DecoratingClientGetsTheRequestInPartsAndTheWireBytesStayTheSame) {
    const openai::ClientOptions options{.api_key = KEY, .base_url = server.base_url(), .max_retries = 0};
    auto plain = std::make_shared<openai::AsyncOpenAI>(options);
    auto hook = std::make_shared<TenantHeaderClient>(options);
    auto decorator = std::make_shared<RecordingDecoratorClient>(options);

    // Unlike the recorder in the test above, this one keeps the prepared parts in the request, and
    // it also notes where the transcript's first message is stored.
    struct Recorder : RunHooks {
        std::vector<Json> built;
        std::vector<const Json*> first_turns;   // the first message of each request's transcript
        std::shared_ptr<OpenAIChatCompletionsModel> model;
        asio::awaitable<void> on_llm_start(RunContextWrapper&, const Agent&, const ModelRequest& request) override {
            built.push_back(model->build_request_body(request));
            const Json& input = request.input.get();
            // The input need not be a list, so the address is taken only from a non-empty array
            // and is null otherwise.
            first_turns.push_back(input.is_array() && !input.empty() ? &input[0] : nullptr);
            co_return;
        }
    };
    std::vector<std::string> first_bodies;
    // The plain client has to come first, because its pass fills first_bodies and the other two
    // are compared with it.
    for (const std::shared_ptr<openai::AsyncOpenAI>& client :
         std::vector<std::shared_ptr<openai::AsyncOpenAI>>{plain, hook, decorator}) {
        // Dereferencing the pointer gives the dynamic type, so a failure names the client class in
        // use and not the common base.
        SCOPED_TRACE(typeid(*client).name());
        auto model = std::make_shared<OpenAIChatCompletionsModel>("gpt-test", client);
        auto slots = function_tool("list_available_slots", "Lista horários.\n\nArgs:\n    start_date: Início.\n",
                                   {{"start_date"}, {"professional_id", true}},
                                   [](RunContextWrapper&, const Json&) -> std::string { return "{\"n\": 1.50}"; });
        auto scheduling = std::make_shared<Agent>(Agent{.name = "Scheduling Agent",
                                                        .handoff_description = "Agenda.",
                                                        .instructions = "Agende às 10h.",
                                                        .tools = {slots},
                                                        .model = model,
                                                        .model_settings = {.temperature = 0.25}});
        auto triage = std::make_shared<Agent>(
            Agent{.name = "Triage Agent", .instructions = "Encaminhe.", .handoffs = {scheduling}, .model = model});
        server.enqueue(testing::chat_completion_tool_calls({{.name = "transfer_to_scheduling_agent", .id = "h"}}));
        server.enqueue(testing::chat_completion_tool_calls(
            {{.name = "list_available_slots", .arguments = Json{{"start_date", "2024-05-01"}}, .id = "t"}}));
        server.enqueue(testing::chat_completion_text("Às 10h."));
        auto recorder = std::make_shared<Recorder>();
        recorder->model = model;
        RunOptions run_options;
        run_options.hooks = recorder;
        RunResult result = run_sync(Runner::run(triage, "Quero marcar", std::move(run_options)));
        scheduling->handoffs.clear();
        EXPECT_EQ(result.final_output, "Às 10h.");

        auto requests = server.requests();
        // Clears the records once they have been copied, so the next client's pass starts at index
        // 0 again.
        server.clear_requests();
        ASSERT_EQ(requests.size(), 3u);
        ASSERT_EQ(recorder->built.size(), 3u);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(requests[i].body_text,
                      recorder->built[i].dump(-1, ' ', false, Json::error_handler_t::replace));
            if (client == plain) {
                first_bodies.push_back(requests[i].body_text);
            } else {
                EXPECT_EQ(requests[i].body_text, first_bodies.at(i));
                // Holds for the decorator too, which shows that sending through the base class
                // still reaches the overridden header hook.
                EXPECT_EQ(requests[i].header("x-tenant"), "acme");
            }
        }
        if (client == decorator) {
            EXPECT_EQ(decorator->seen, recorder->built);
            // An empty text means that the request's readers agree with its body. Comparing the
            // whole vector also fixes the number of sends at three, one for each model call.
            EXPECT_EQ(decorator->disagreements, std::vector<std::string>(3, ""));
            ASSERT_EQ(decorator->first_turns.size(), 3u);
            // Compares addresses only, which is why the transcript no longer has to exist at this
            // point.
            EXPECT_EQ(decorator->first_turns, recorder->first_turns);   // the run's own messages, not copies
        }
    }
}

// A reply handed back by a native adapter did not come through the client's
// depth-limited parse: the model checks its nesting itself.
TEST(ChatCompletionsModel, DeeplyNestedReplyFromAnAdapterIsRefused) {
    // Answers in process without an endpoint. The nested value goes into a member that the reader
    // does not otherwise use, so the check has to cover the whole reply and not just the message.
    struct DeepAdapter : openai::AsyncOpenAI {
        DeepAdapter() : AsyncOpenAI(NoEndpoint{}) {}
        asio::awaitable<Json> send_chat_completion(const openai::ChatCompletionRequest&, openai::RequestOptions) override {
            Json nested = Json::array();
            for (int i = 0; i < 2000; ++i) nested = Json::array({std::move(nested)});
            Json reply = testing::chat_completion_text("ok");
            reply["extra"] = std::move(nested);
            co_return reply;
        }
    };
    auto agent = std::make_shared<Agent>(
        Agent{.name = "Solo", .model = std::make_shared<OpenAIChatCompletionsModel>("gpt-test", std::make_shared<DeepAdapter>())});
    EXPECT_THROW(run_sync(Runner::run(agent, "oi")), ModelBehaviorError);
}

TEST(ChatCompletionsModel, RequestBodyCarriesSettingsOnlyWhenSet) {
    // No request is sent in this test; the client is there only because the model's constructor
    // takes one, so the address does not matter.
    auto client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "k", .base_url = "http://127.0.0.1:9/v1"});
    OpenAIChatCompletionsModel model("m", client);
    ModelRequest bare;
    bare.input = Json::parse(R"([{"role": "user", "content": "oi"}])");
    // parallel_tool_calls is set here, yet the expected body lacks it: without tools in the
    // request the setting is left out.
    bare.model_settings = {.tool_choice = std::nullopt, .parallel_tool_calls = true};
    EXPECT_EQ(model.build_request_body(bare),
              Json::parse(R"({"model": "m", "messages": [{"role": "user", "content": "oi"}]})"));

    ModelRequest full = bare;
    full.system_instructions = "sys";
    full.tools = {function_tool("f", "F.", {}, [](RunContextWrapper&, const Json&) -> std::string { return ""; })};
    // tool_choice holds the name of a tool, which has to be written as an object naming that
    // function. The word "required", tried at the end, is passed on as a plain string. The member
    // from extra_body lands at the top level of the body.
    full.model_settings = {.temperature = 0.5,
                           .top_p = 0.9,
                           .tool_choice = "f",
                           .parallel_tool_calls = false,
                           .max_tokens = 200,
                           .extra_body = Json{{"seed", 7}}};
    Json body = model.build_request_body(full);
    EXPECT_EQ(body["messages"][0], Json({{"role", "system"}, {"content", "sys"}}));
    EXPECT_EQ(body["temperature"], 0.5);
    EXPECT_EQ(body["top_p"], 0.9);
    EXPECT_EQ(body["max_tokens"], 200);
    EXPECT_EQ(body["tool_choice"], Json::parse(R"({"type": "function", "function": {"name": "f"}})"));
    EXPECT_EQ(body["parallel_tool_calls"], false);
    EXPECT_EQ(body["seed"], 7);
    full.model_settings.tool_choice = "required";
    EXPECT_EQ(model.build_request_body(full)["tool_choice"], "required");
}

// An adapter answering in process: what it was handed, and which of the request's
// readers disagree with the body they stand for.
class PartsAnsweringClient : public openai::AsyncOpenAI {
public:
    PartsAnsweringClient() : AsyncOpenAI(NoEndpoint{}) {}
    // The three results are overwritten at each call, so they have to be read before the next
    // request goes through this client.
    Json last;
    std::string last_text;
    std::string disagreement;

protected:
    asio::awaitable<Json> send_chat_completion(const openai::ChatCompletionRequest& request,
                                               openai::RequestOptions) override {
        // The request is read as a value, as text and in parts within one call, so that all three
        // views can be checked against each other.
        last = request.body();
        last_text = request.text();
        disagreement = testing::request_disagreement(request);
        co_return testing::chat_completion_text("ok");
    }
};

// The body is written piece by piece; it must be the bytes of the body value, dumped. An
// adapter reading the request in parts is handed that same body.
TEST(ChatCompletionsModel, BodyTextIsTheBodyValueDumped) {
    auto client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "k", .base_url = "http://127.0.0.1:9/v1"});
    // The quote in the model name forces escaping in the simplest member too. Both models carry
    // the same name, so their bodies can be compared directly.
    OpenAIChatCompletionsModel model("m\"odel", client);
    auto parts_client = std::make_shared<PartsAnsweringClient>();
    OpenAIChatCompletionsModel parts_model("m\"odel", parts_client);
    auto tool = function_tool("f", "Faz \"algo\" — já.", {{"x"}},
                              [](RunContextWrapper&, const Json&) -> std::string { return ""; });
    auto target = std::make_shared<Agent>(Agent{.name = "Alvo", .handoff_description = "Vai."});
    auto verdict = core::typed::ModelType::create(
        "Verdict", {core::typed::Field{.name = "ok", .type = core::typed::FieldType::boolean()}}, "V.");
    // The literal has 15 bytes, and the count of 16 also takes its terminating null, so the text
    // ends in a NUL byte. It mixes a valid two-byte letter, two bytes that are invalid in UTF-8,
    // control characters, a quote and a backslash, which together exercise both escaping and
    // replacement.
    const std::string bad_utf8 = std::string("ol\xC3\xA1 \xFF\xFE fim\x01\n\"\\", 16);
    const Json transcript = Json::array({Json{{"role", "user"}, {"content", bad_utf8}},
                                         Json{{"role", "assistant"}, {"content", nullptr}}});

    struct Case {
        const char* name;
        std::function<void(ModelRequest&)> set;
    };
    // Each entry alters a fresh, empty request. The lambdas refer to the locals above, which stay
    // alive for the whole loop.
    const Case cases[] = {
        {"empty", [](ModelRequest&) {}},
        {"transcript only", [&](ModelRequest& r) { r.input = transcript; }},
        {"input that is not a list", [&](ModelRequest& r) { r.input = Json("texto"); }},
        {"empty system text", [&](ModelRequest& r) {
             r.system_instructions = "";
             r.input = transcript;
         }},
        {"system text with quotes, controls and bad UTF-8", [&](ModelRequest& r) {
             r.system_instructions = "Seja \"breve\".\n\t" + bad_utf8;
             r.input = transcript;
         }},
        {"tools and handoffs built by the model", [&](ModelRequest& r) {
             // A null entry in the tools is allowed and must be treated the same way by the value
             // builder and the text writer. The handoff puts a second kind of definition in the
             // same list.
             r.tools = {tool, nullptr};
             r.handoffs = {handoff(target)};
         }},
        {"null tool only", [&](ModelRequest& r) { r.tools = {nullptr}; }},
        {"prepared parts", [&](ModelRequest& r) {
             r.tools = {tool};
             auto prepared = std::make_shared<PreparedRequest>();
             prepared->tools = chat_completions_tools(r.tools, {});
             // The prepared text is made with the same dump arguments as the comparison below,
             // because different spacing or escaping would show up as a difference in bytes.
             prepared->tools_text = prepared->tools.dump(-1, ' ', false, Json::error_handler_t::replace);
             r.prepared = prepared;
         }},
        {"prepared parts without text", [&](ModelRequest& r) {
             // Here the prepared tools come without their text, and the written body must still be
             // the same as the dumped value.
             r.tools = {tool};
             auto prepared = std::make_shared<PreparedRequest>();
             prepared->tools = chat_completions_tools(r.tools, {});
             r.prepared = prepared;
         }},
        {"output type and every setting", [&](ModelRequest& r) {
             r.system_instructions = "s";
             r.input = transcript;
             r.tools = {tool};
             r.output_type = verdict;
             r.model_settings = {.temperature = 0.1,
                                 .top_p = 1,
                                 .frequency_penalty = -0.5,
                                 .presence_penalty = 2e-7,
                                 .tool_choice = "f",
                                 .parallel_tool_calls = true,
                                 .max_tokens = 9};
         }},
        {"extra body replaces model, messages and tools, adds odd keys", [&](ModelRequest& r) {
             // Members set by extra_body win over those of the request. The null for tools is the
             // delicate one: the skeleton also uses null as a placeholder, so the writer has to
             // know from its slot flag that this null is final and must not be filled.
             r.system_instructions = "s";
             r.input = transcript;
             r.tools = {tool};
             r.model_settings.extra_body = Json{{"messages", Json::array({1})},
                                                {"tools", nullptr},
                                                {"model", "outro"},
                                                {"a\"b\\c\nd", 1},
                                                {"ção", bad_utf8}};
         }},
        {"extra body that is not an object", [&](ModelRequest& r) {
             r.input = transcript;
             r.model_settings.extra_body = Json::array({1, 2});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRequest request;
        c.set(request);
        EXPECT_EQ(model.request_body_text(request),
                  model.build_request_body(request).dump(-1, ' ', false, Json::error_handler_t::replace));
        // get_response takes its request by value, so passing the local one hands over a copy and
        // the comparisons below still see it unchanged.
        run_sync(parts_model.get_response(request));
        EXPECT_EQ(parts_client->last, model.build_request_body(request));
        EXPECT_EQ(parts_client->last_text, model.request_body_text(request));
        EXPECT_EQ(parts_client->disagreement, "");
    }
}

TEST(ChatCompletionsModel, ParseResponse) {
    // The second call has its arguments as an object and not as text. The reader turns them into
    // text with a space after the colon, so {"y": 2} is expected and not the compact form.
    ModelResponse r = OpenAIChatCompletionsModel::parse_response(Json::parse(R"({
        "id": "chatcmpl-1",
        "choices": [{"message": {"role": "assistant", "content": null, "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\": 1}"}},
            {"id": "b", "type": "function", "function": {"name": "g", "arguments": {"y": 2}}}]}}],
        "usage": {"prompt_tokens": 11, "completion_tokens": 4}})"));
    EXPECT_FALSE(r.content.has_value());
    ASSERT_EQ(r.tool_calls.size(), 2u);
    EXPECT_EQ(r.tool_calls[0].arguments, "{\"x\": 1}");
    EXPECT_EQ(r.tool_calls[1].arguments, "{\"y\": 2}");
    // The reply gives no total, so it is the sum 11 + 4 = 15. One parsed reply counts as one
    // request.
    EXPECT_EQ(r.usage, (Usage{.requests = 1, .input_tokens = 11, .output_tokens = 4, .total_tokens = 15}));
    EXPECT_EQ(r.response_id, std::optional<std::string>("chatcmpl-1"));

    ModelResponse parts = OpenAIChatCompletionsModel::parse_response(Json::parse(
        R"({"choices": [{"message": {"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}}]})"));
    // Content may come as a list of text parts, which are joined in order with nothing between
    // them.
    EXPECT_EQ(parts.content, std::optional<std::string>("ab"));
    // A reply without usage still counts as one request, with its token numbers at 0.
    EXPECT_EQ(parts.usage.requests, 1);
    EXPECT_EQ(parts.usage.total_tokens, 0);

    // Each entry breaks one step on the way to a usable message: the body is a list, is an empty
    // object, has no choice, has a choice without a message, has a message that is text, or has a
    // tool call whose function lacks a name.
    const std::vector<Json> malformed = {
        Json::array(),
        Json::object(),
        Json::parse(R"({"choices": []})"),
        Json::parse(R"({"choices": [{"index": 0}]})"),
        Json::parse(R"({"choices": [{"message": "text"}]})"),
        Json::parse(R"({"choices": [{"message": {"tool_calls": [{"id": "a", "function": {}}]}}]})"),
    };
    for (const auto& body : malformed) {
        EXPECT_THROW(OpenAIChatCompletionsModel::parse_response(body), ModelBehaviorError) << body.dump();
    }
}

}  // namespace
}  // namespace vendrask::runtime
