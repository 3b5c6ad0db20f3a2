#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/multiagent/invoke.hpp"

#include "agents/errors.hpp"
#include "agents/openai_provider.hpp"
#include "agents/tool.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/typed.hpp"
#include "openai/client.hpp"
#include "openai/errors.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_model.hpp"
#include "vendrask/multiagent/metadata.hpp"
#include "vendrask/multiagent/signal.hpp"
#include "vendrask/multiagent/state.hpp"
#include "vendrask/tracing/travik.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::multiagent::invoke {
namespace {

namespace asio = boost::asio;
namespace typed = core::typed;
namespace travik = ::vendrask::tracing::travik;
using core::Json;
using metadata::AgentMetadata;
using metadata::AgentMetadataRegistry;
using state::AgentResult;
using state::MultiAgentState;
using testing::ScriptedModel;
using testing::Step;

constexpr const char* SIGNAL_PATH = "client_resources.signals.AgentSignal";
constexpr const char* GOOD = R"({"agent_name": "risco", "verdict": "approve", "confidence": 70, "reasoning": "ok"})";

// The smallest object with an agent_metadata member: what invoke_agent needs of a network.
struct Holder {
    std::shared_ptr<AgentMetadataRegistry> agent_metadata = std::make_shared<AgentMetadataRegistry>();
};

class InvokeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("VENDRASK_OUTPUT_SCHEMA_PREFIX");
        env.unset("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA");
        typed::clear_model_types();
        typed::register_model_type(SIGNAL_PATH, signal::AgentSignal());
        travik::register_client(nullptr);
    }
    void TearDown() override {
        travik::register_client(nullptr);
        typed::clear_model_types();
    }

    std::shared_ptr<runtime::Agent> agent(std::string name, std::shared_ptr<ScriptedModel> model) {
        return std::make_shared<runtime::Agent>(
            runtime::Agent{.name = std::move(name), .instructions = "Avalie.", .model = std::move(model)});
    }
    void declare(const std::string& name, std::optional<std::string> schema) {
        network.agent_metadata->emplace_back(name, AgentMetadata{.output_schema = std::move(schema)});
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto outcome = testing::spawn(ctx, std::move(op));
        EXPECT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
        return outcome->get();
    }
    AgentResult invoke(std::shared_ptr<runtime::Agent> a, Json payload, std::optional<int> hopcap = std::nullopt) {
        return run(invoke_agent(std::move(a), std::move(payload),
                                {.parent_state = state, .network = network, .hopcap = hopcap}));
    }

    asio::io_context ctx;
    testing::EnvGuard env;
    testing::LogCapture logs;
    Holder network;
    std::shared_ptr<MultiAgentState> state = std::make_shared<MultiAgentState>();
};

TEST_F(InvokeTest, SendsOneUserMessageWithTheCompactAsciiPayload) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "feito"});
    Json payload = Json::object();
    payload["zeta"] = "ação ✓ 😀";
    payload["alfa"] = Json::array({1, 2.0, 1e16, 0.0001, nullptr, true});
    payload["tab"] = "a\tb\x01";

    AgentResult result = invoke(agent("free", model), payload);

    EXPECT_EQ(std::get<std::string>(result), "feito");
    ASSERT_EQ(model->calls(), 1u);
    EXPECT_EQ(model->requests[0].input->dump(),
              Json::array({Json{{"role", "user"},
                                {"content", "{\"zeta\": \"a\\u00e7\\u00e3o \\u2713 \\ud83d\\ude00\", "
                                            "\"alfa\": [1, 2.0, 1e+16, 0.0001, null, true], "
                                            "\"tab\": \"a\\tb\\u0001\"}"}}})
                  .dump());
    EXPECT_EQ(model->requests[0].output_type, nullptr);
}

TEST_F(InvokeTest, FreeTextResultIsRecordedUnderTheAgentName) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "primeiro"}).then({.text = "segundo"});
    declare("free", std::nullopt);
    declare("empty", std::string());
    invoke(agent("free", model), Json::object());
    invoke(agent("empty", model), Json::object());
    invoke(agent("unknown", model), Json::object());
    EXPECT_EQ(state->agent_calls.keys(), (std::vector<std::string>{"free", "empty", "unknown"}));
    EXPECT_EQ(std::get<std::string>(state->agent_calls.at("free")), "primeiro");
    for (const auto& request : model->requests) EXPECT_EQ(request.output_type, nullptr);
}

TEST_F(InvokeTest, AnAgentWithoutANameConsultsNoMetadata) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "sem nome"});
    // Not even a network: the lookup is skipped for an empty name.
    AgentResult result = run(invoke_agent(agent("", model), Json::object(), {.parent_state = state}));
    EXPECT_EQ(std::get<std::string>(result), "sem nome");
    EXPECT_EQ(std::get<std::string>(state->agent_calls.at("")), "sem nome");

    EXPECT_THROW(run(invoke_agent(agent("named", model), Json::object(), {.parent_state = state})),
                 core::LookupError);
    EXPECT_THROW(run(invoke_agent(agent("named", model), Json::object(), {.network = network})), core::ValueError);
    EXPECT_THROW(run(invoke_agent(nullptr, Json::object(), {.parent_state = state, .network = network})),
                 core::ValueError);
}

TEST_F(InvokeTest, DeclaredSchemaRunsACloneWithTheOutputTypeAndReturnsTheInstance) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = GOOD});
    declare("risco", SIGNAL_PATH);
    auto original = agent("risco", model);

    AgentResult result = invoke(original, Json::object());

    ASSERT_TRUE(state::is_instance(result));
    const auto& instance = std::get<typed::Instance>(result);
    EXPECT_EQ(instance.type(), signal::AgentSignal());
    EXPECT_EQ(instance.get("confidence"), 70);
    EXPECT_EQ(model->requests.at(0).output_type, signal::AgentSignal());
    EXPECT_EQ(original->output_type, nullptr);   // the caller's agent is untouched
    ASSERT_TRUE(state::is_instance(state->agent_calls.at("risco")));
    EXPECT_EQ(std::get<typed::Instance>(state->agent_calls.at("risco")), instance);
    EXPECT_TRUE(logs.records("vendrask.multiagent.invoke").empty());
}

TEST_F(InvokeTest, OneFailedValidationGetsExactlyOneMoreIdenticalRun) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "não é JSON"}).then({.text = GOOD});
    declare("risco", SIGNAL_PATH);

    AgentResult result = invoke(agent("risco", model), Json{{"messages", Json::array()}});

    ASSERT_TRUE(state::is_instance(result));
    ASSERT_EQ(model->calls(), 2u);
    EXPECT_EQ(model->requests[0].input, model->requests[1].input);   // no hint of the first failure
    EXPECT_EQ(logs.messages("vendrask.multiagent.invoke", core::logging::WARNING),
              std::vector<std::string>{"invoke_agent(risco): output_schema validation failed on attempt 1/2"});
    EXPECT_TRUE(state->agent_calls.contains("risco"));
}

TEST_F(InvokeTest, TwoFailedValidationsRaiseTheSchemaErrorWithTheLastValidationError) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "nada"}).then({.text = R"({"agent_name": "risco", "verdict": "maybe"})"});
    declare("risco", SIGNAL_PATH);

    try {
        invoke(agent("risco", model), Json::object());
        FAIL() << "no error";
    } catch (const AgentOutputSchemaError& e) {
        EXPECT_EQ(e.type_name(), "AgentOutputSchemaError");
        EXPECT_EQ(e.agent_name, "risco");
        EXPECT_EQ(e.schema_path, SIGNAL_PATH);
        ASSERT_TRUE(e.last_error);
        EXPECT_EQ(e.cause(), e.last_error);
        std::string last_text;
        try {
            std::rethrow_exception(e.last_error);
        } catch (const typed::ValidationError& v) {
            last_text = v.what();
            EXPECT_EQ(v.error_count(), 3u);   // verdict, confidence, reasoning: the second attempt's faults
        }
        EXPECT_EQ(std::string(e.what()),
                  "invoke_agent('risco'): output failed validation against "
                  "'client_resources.signals.AgentSignal' on both attempts. Last error: " +
                      last_text);
    }
    EXPECT_EQ(model->calls(), 2u);
    EXPECT_EQ(logs.messages("vendrask.multiagent.invoke", core::logging::WARNING),
              (std::vector<std::string>{"invoke_agent(risco): output_schema validation failed on attempt 1/2",
                                        "invoke_agent(risco): output_schema validation failed on attempt 2/2"}));
    EXPECT_TRUE(state->agent_calls.empty());
}

TEST_F(InvokeTest, ARuntimeFailurePropagatesAtOnceWithoutRetry) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.error = std::make_exception_ptr(runtime::ModelBehaviorError("modelo caiu"))}).then({.text = GOOD});
    declare("risco", SIGNAL_PATH);
    EXPECT_THROW(invoke(agent("risco", model), Json::object()), runtime::ModelBehaviorError);
    EXPECT_EQ(model->calls(), 1u);
    EXPECT_TRUE(logs.records("vendrask.multiagent.invoke").empty());
    EXPECT_TRUE(state->agent_calls.empty());
}

TEST_F(InvokeTest, SchemaErrorsStopTheCallBeforeAnyRun) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = GOOD});
    typed::register_model_type("elsewhere.Signal", signal::AgentSignal());
    declare("fora", "elsewhere.Signal");
    declare("sumido", "client_resources.signals.Missing");
    EXPECT_THROW(invoke(agent("fora", model), Json::object()), metadata::OutputSchemaNotAllowedError);
    EXPECT_THROW(invoke(agent("sumido", model), Json::object()), core::LookupError);
    EXPECT_EQ(model->calls(), 0u);
    EXPECT_TRUE(state->agent_calls.empty());
}

// A model that keeps calling a tool, so the run ends only at its turn limit.
TEST_F(InvokeTest, HopcapIsTheTurnLimitOfEveryRunOfTheCall) {
    auto ping = runtime::function_tool("ping", "Ping.", {},
                                       [](runtime::RunContextWrapper&, const Json&) { return std::string("pong"); });
    auto looping = [&](std::vector<Step> first) {
        auto model = std::make_shared<ScriptedModel>("m");
        for (auto& s : first) model->then(std::move(s));
        model->then({.tool_calls = {runtime::ToolCall{.id = "c1", .name = "ping", .arguments = "{}"}}});
        auto a = agent("loop", model);
        a->tools = {ping};
        return std::make_pair(a, model);
    };
    struct Case {
        std::optional<int> hopcap;
        std::string message;
        std::size_t calls;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "Max turns (10) exceeded", 10},
                                           {3, "Max turns (3) exceeded", 3}}) {
        auto [a, model] = looping({});
        try {
            invoke(a, Json::object(), c.hopcap);
            ADD_FAILURE() << "no error";
        } catch (const runtime::MaxTurnsExceeded& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(model->calls(), c.calls);
    }

    // With a schema, the second attempt carries the same limit.
    declare("loop", SIGNAL_PATH);
    auto [a, model] = looping({Step{.text = "inválido"}});
    try {
        invoke(a, Json::object(), 2);
        ADD_FAILURE() << "no error";
    } catch (const runtime::MaxTurnsExceeded& e) {
        EXPECT_EQ(std::string(e.what()), "Max turns (2) exceeded");
    }
    EXPECT_EQ(model->calls(), 3u);   // one for the first attempt, two for the second
}

TEST(CoerceToSchema, UsesTheRuntimesInstanceOnlyWhenItIsOfTheSchemaType) {
    const auto& schema = signal::AgentSignal();
    auto other = signal::signal_subclass("Other", {});
    runtime::RunResult result;

    // An instance of the schema type is returned as it is.
    result.final_output_instance.emplace(schema->validate_json(GOOD));
    result.final_output = result.final_output_instance->to_json();
    EXPECT_EQ(_coerce_to_schema(result, schema), *result.final_output_instance);

    // An instance of another type: the output value is validated against the schema.
    result.final_output_instance.emplace(other->validate_json(GOOD));
    EXPECT_EQ(_coerce_to_schema(result, schema).type(), schema);

    // A mapping is validated as an object, text as JSON text.
    result.final_output_instance.reset();
    result.final_output = Json::parse(GOOD);
    EXPECT_EQ(_coerce_to_schema(result, schema).get("agent_name"), "risco");
    result.final_output = GOOD;
    EXPECT_EQ(_coerce_to_schema(result, schema).get("verdict"), "approve");
    result.final_output = Json::array();
    EXPECT_THROW(_coerce_to_schema(result, schema), typed::ValidationError);
    result.final_output = "{";
    EXPECT_THROW(_coerce_to_schema(result, schema), typed::ValidationError);
}

// ---- tracing ----------------------------------------------------------------------------

struct SpanLog {
    std::vector<std::string> events;
    std::vector<std::optional<std::string>> parents;
};

class RecordingSpan : public travik::Span {
public:
    RecordingSpan(std::shared_ptr<SpanLog> log, std::string name, bool fail_enter)
        : log_(std::move(log)), name_(std::move(name)), fail_enter_(fail_enter) {}
    asio::awaitable<void> enter() override {
        log_->events.push_back("enter " + name_);
        if (fail_enter_) throw std::runtime_error("entrada recusada");
        co_return;
    }
    asio::awaitable<void> exit(std::exception_ptr failure) override {
        log_->events.push_back("exit " + name_ + (failure ? " failed: " + core::exception_message(failure) : ""));
        co_return;
    }

private:
    std::shared_ptr<SpanLog> log_;
    std::string name_;
    bool fail_enter_;
};

class FakeTravik : public travik::Client {
public:
    enum class Mode { spans, no_spans, start_throws, enter_throws };
    explicit FakeTravik(Mode m) : mode(m) {}
    std::shared_ptr<travik::TravikRunHooks> create_run_hooks(const travik::RunHooksOptions&) override {
        return nullptr;
    }
    asio::awaitable<runtime::RunResult> run_with_tracking(std::shared_ptr<runtime::Agent>, std::string,
                                                          std::shared_ptr<travik::TravikRunHooks>) override {
        throw std::runtime_error("not used");
    }
    std::shared_ptr<travik::Span> start_span(const std::string& name,
                                             const std::optional<std::string>& parent_call_id) override {
        log->parents.push_back(parent_call_id);
        if (mode == Mode::no_spans) return nullptr;
        if (mode == Mode::start_throws) throw std::runtime_error("sem conexão");
        return std::make_shared<RecordingSpan>(log, name, mode == Mode::enter_throws);
    }
    Mode mode;
    std::shared_ptr<SpanLog> log = std::make_shared<SpanLog>();
};

TEST_F(InvokeTest, EachRunIsWrappedInASpanUnderTheParentCall) {
    auto client = std::make_shared<FakeTravik>(FakeTravik::Mode::spans);
    travik::register_client(client);
    state->parent_call_id = "call-42";
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "x"}).then({.text = GOOD});
    declare("risco", SIGNAL_PATH);

    invoke(agent("risco", model), Json::object());
    invoke(agent("", model), Json::object());

    EXPECT_EQ(client->log->events,
              (std::vector<std::string>{"enter invoke_agent:risco", "exit invoke_agent:risco",
                                        "enter invoke_agent:risco", "exit invoke_agent:risco",
                                        "enter invoke_agent:", "exit invoke_agent:"}));
    EXPECT_EQ(client->log->parents.at(0), std::optional<std::string>("call-42"));
    EXPECT_TRUE(logs.messages("vendrask.multiagent.invoke", core::logging::DEBUG).empty());
}

TEST_F(InvokeTest, AFailedRunInsideASpanIsReportedToItsExitAndNotRepeated) {
    auto client = std::make_shared<FakeTravik>(FakeTravik::Mode::spans);
    travik::register_client(client);
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.error = std::make_exception_ptr(runtime::UserError("quebrou"))}).then({.text = "ok"});
    EXPECT_THROW(invoke(agent("a", model), Json::object()), runtime::UserError);
    EXPECT_EQ(model->calls(), 1u);
    EXPECT_EQ(client->log->events,
              (std::vector<std::string>{"enter invoke_agent:a", "exit invoke_agent:a failed: quebrou"}));
}

TEST_F(InvokeTest, SpanSetUpFailuresFallBackToOneUntracedRun) {
    struct Case {
        FakeTravik::Mode mode;
        std::vector<std::string> debug;
    };
    for (const Case& c : std::vector<Case>{
             {FakeTravik::Mode::no_spans, {}},
             {FakeTravik::Mode::start_throws, {"travik_trace integration skipped: sem conexão"}},
             {FakeTravik::Mode::enter_throws, {"travik_trace integration skipped: entrada recusada"}},
         }) {
        logs.clear();
        travik::register_client(std::make_shared<FakeTravik>(c.mode));
        auto model = std::make_shared<ScriptedModel>("m");
        model->then({.text = "ok"});
        EXPECT_EQ(std::get<std::string>(invoke(agent("a", model), Json::object())), "ok");
        EXPECT_EQ(model->calls(), 1u);
        EXPECT_EQ(logs.messages("vendrask.multiagent.invoke", core::logging::DEBUG), c.debug);
    }
}

TEST_F(InvokeTest, WithoutATracingClientNothingIsLogged) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "ok"});
    invoke(agent("a", model), Json::object());
    EXPECT_TRUE(logs.records("vendrask.multiagent.invoke").empty());
}

// ---- over loopback HTTP -----------------------------------------------------------------

TEST_F(InvokeTest, RetriesAFailedSchemaAgainstARealModelServer) {
    testing::FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("Claro! Aqui está: aprovado"));
    server.enqueue(testing::chat_completion_text(GOOD));
    auto client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url(), .max_retries = 0});
    auto model = std::make_shared<runtime::OpenAIChatCompletionsModel>("gpt-test", client);
    auto risco = std::make_shared<runtime::Agent>(runtime::Agent{.name = "risco", .model = model});
    declare("risco", SIGNAL_PATH);

    AgentResult result = invoke(risco, Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "oi"}}})}});

    ASSERT_TRUE(state::is_instance(result));
    EXPECT_EQ(std::get<typed::Instance>(result).get("verdict"), "approve");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.body["response_format"]["json_schema"]["name"], "AgentSignal");
        EXPECT_EQ(r.body["messages"],
                  Json::array({Json{{"role", "user"},
                                    {"content", R"({"messages": [{"role": "user", "content": "oi"}]})"}}}));
    }
    EXPECT_EQ(logs.messages("vendrask.multiagent.invoke", core::logging::WARNING).size(), 1u);
}

// The header's example, as written, inside a coroutine (run under the sanitizers too).
TEST_F(InvokeTest, TheHeadersExampleRunsInsideACoroutine) {
    auto model = std::make_shared<ScriptedModel>("m");
    model->then({.text = "exemplo"});
    auto the_agent = agent("free", model);
    auto holder = std::make_shared<Holder>();
    auto example = [](std::shared_ptr<runtime::Agent> agent, std::shared_ptr<Holder> network,
                      Json messages) -> asio::awaitable<AgentResult> {
        auto state = std::make_shared<state::MultiAgentState>();
        InvokeOptions options{.parent_state = state, .network = *network};
        core::Json payload = {{"messages", messages}};
        state::AgentResult r = co_await invoke_agent(agent, std::move(payload), std::move(options));
        co_return r;
    };
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "Olá"}}});
    AgentResult result = run(example(the_agent, holder, messages));
    EXPECT_EQ(std::get<std::string>(result), "exemplo");
    ASSERT_EQ(model->calls(), 1u);
    EXPECT_NE(model->requests[0].input->dump().find("messages"), std::string::npos);
}

}  // namespace
}  // namespace vendrask::multiagent::invoke
