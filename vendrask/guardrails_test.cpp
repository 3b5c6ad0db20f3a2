/*
 * Takes the scope guardrail from its YAML settings to the model call it makes, using a temporary
 * templates directory and a fake OpenAI server. The first tests cover name-to-key conversion,
 * loading the settings and selecting a client, and make no model call. The later ones attach the
 * guardrail to an agent and run it through the Runner: replies are queued in the order the calls
 * will arrive, the checker's before the agent's, and the recorded requests then show which calls
 * were made and with which model. The selected client, the template manager and the runtime
 * settings outlast a single test, so the fixtures reset them.
 */
#include "vendrask/guardrails.hpp"

#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "openai/errors.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/templates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::guardrails {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using testing::FakeOpenAIServer;
using testing::TempDir;

using vendrask::testing::run_sync;

// One entry per case: a key already in scope-key form, a key written as a display name, and an
// about text of blanks only. The quotes keep those blanks a string, where YAML would read a bare
// empty value as null. The text ends with a line break so that tests can append top-level keys
// such as "model: checker-model".
const char* kScopes =
    "agent_scopes:\n"
    "  triage_agent:\n"
    "    about: Pedidos e entregas da Livraria Aurora.\n"
    "  Knowledge Agent:\n"
    "    about: Políticas da loja.\n"
    "  answer_agent:\n"
    "    about: '   '\n";

// Resets the selected client and the template manager on both sides of a test, so that a test
// neither starts from another's selection nor leaves its own behind.
class GuardrailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_guardrails_client();
        templates::reset_template_manager();
    }
    void TearDown() override {
        reset_guardrails_client();
        templates::reset_template_manager();
    }
    // The templates root. A client's settings sit at <root>/<client>/guardrails_config.yaml, hence
    // the "acme/..." paths in the tests.
    TempDir dir;
};

TEST(ScopeKey, DisplayNamesBecomeScopeKeys) {
    // The rows show the rules together: letters are lowered, outer blanks dropped, and a run of
    // blanks or a hyphen becomes one underscore, while accented letters stay. A name that is
    // already a key comes back unchanged, so converting twice does no harm.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Triage Agent", "triage_agent"},
        {"  Knowledge   Agent ", "knowledge_agent"},
        {"Pós-Venda Agent", "pós_venda_agent"},
        {"triage_agent", "triage_agent"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(scope_key_for(name), key) << name;
}

TEST_F(GuardrailsTest, ConfigIsEmptyWithoutAFileAndMalformedScopesAreErrors) {
    // Loading treats a missing file as empty settings. Selecting a client without a file does
    // raise an error, as a later test shows.
    EXPECT_EQ(load_guardrail_config(dir.path(), "acme"), Json::object());
    // A list stands where a mapping from agent to scope is expected. That has to be an error,
    // since reading it as "no scopes" would silently leave the agents without a guardrail.
    dir.write("acme/guardrails_config.yaml", "agent_scopes: [a]\n");
    EXPECT_THROW(load_guardrail_config(dir.path(), "acme"), templates::TemplateError);
    dir.write("acme/guardrails_config.yaml", kScopes);
    Json config = load_guardrail_config(dir.path(), "acme");
    EXPECT_EQ(config["agent_scopes"]["triage_agent"]["about"], "Pedidos e entregas da Livraria Aurora.");
    // As a path component this key would lead out of the templates root, so it is refused as a bad
    // value, not reported as a missing file.
    EXPECT_THROW(load_guardrail_config(dir.path(), ".."), core::ValueError);
    // No root: the template manager's.
    templates::configure_template_manager(dir.path(), "acme");
    // The client is left out as well, so both come from the template manager. Equality with the
    // settings loaded by explicit path shows that the same file was read.
    EXPECT_EQ(load_guardrail_config(std::nullopt, std::nullopt), config);
}

TEST_F(GuardrailsTest, AgentsGetAScopeGuardrailOnlyWhenTheirScopeHasAnAboutText) {
    dir.write("acme/guardrails_config.yaml", kScopes);
    EXPECT_NO_THROW(set_guardrails_client("acme", {.templates_root = dir.path()}));
    EXPECT_EQ(get_guardrails_client(), "acme");
    auto triage = get_guardrails_for_agent("Triage Agent");
    // An ASSERT, because the next line indexes the first element and an empty list must end the
    // test here.
    ASSERT_EQ(triage.size(), 1u);
    EXPECT_EQ(triage[0].get_name(), SCOPE_GUARDRAIL_NAME);
    EXPECT_EQ(get_guardrails_for_agent("Knowledge Agent").size(), 1u);   // keyed by display name
    EXPECT_TRUE(get_guardrails_for_agent("Answer Agent").empty());        // blank about
    EXPECT_TRUE(get_guardrails_for_agent("Flow Agent").empty());          // no scope
}

TEST_F(GuardrailsTest, AClientWithoutAFileIsSelectedAndDoesNotInheritThePreviousScopes) {
    dir.write("acme/guardrails_config.yaml", kScopes);
    // The client's directory exists and only the settings file is absent, so the error below is
    // about the file.
    fs::create_directories(dir.path() / "other");
    set_guardrails_client("acme", {.templates_root = dir.path()});
    ASSERT_EQ(get_guardrails_for_agent("Triage Agent").size(), 1u);
    // The error comes with the switch already made: afterwards "other" is the selected client and
    // the scopes of "acme" are gone. A host that catches it therefore runs on the new client
    // without scope guardrails, not on the previous client's.
    EXPECT_THROW(set_guardrails_client("other", {.templates_root = dir.path()}), core::FileNotFoundError);
    EXPECT_EQ(get_guardrails_client(), "other");
    EXPECT_TRUE(get_guardrails_for_agent("Triage Agent").empty());
    // An unsafe key changes nothing.
    EXPECT_THROW(set_guardrails_client("../acme", {.templates_root = dir.path()}), core::ValueError);
    EXPECT_EQ(get_guardrails_client(), "other");
}

// Adds a fake server and a client bound to it, so that whole runs can be made and the requests of
// checker and agent inspected.
class ScopeGuardrailRun : public GuardrailsTest {
protected:
    void SetUp() override {
        GuardrailsTest::SetUp();
        // Without retries one queued reply answers one call. With them, a server error would be
        // asked again and the request counts would no longer match the queue.
        client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url(), .max_retries = 0});
        // A checker model given by name runs through the default client.
        runtime::set_default_openai_client(client, false);
    }
    // The default client registered in SetUp points at this test's server, which is destroyed
    // after TearDown, so the registration has to go first.
    void TearDown() override {
        runtime::reset_runtime_settings();
        GuardrailsTest::TearDown();
    }

    // The agent's model is bound to the fixture's client directly and does not depend on the
    // default client. A checker that gets no model name of its own can then reuse it.
    std::shared_ptr<runtime::Agent> guarded_agent(std::vector<GuardrailCallable> guardrails) {
        return std::make_shared<runtime::Agent>(runtime::Agent{
            .name = "Triage Agent",
            .instructions = "Você é a triagem.",
            .input_guardrails = std::move(guardrails),
            .model = runtime::OpenAIProvider(client, false).get_model("agent-model"),
        });
    }

    // The checker answers with JSON written as text inside an ordinary chat completion, hence the
    // dumps call. The reasoning differs by verdict so that a test can recognise it in the
    // guardrail's output.
    static Json verdict(bool in_scope) {
        return testing::chat_completion_text(
            core::dumps(Json{{"is_in_scope", in_scope}, {"reasoning", in_scope ? "Sobre pedidos." : "Pizza."}}));
    }

    // Declared before the client, so it is destroyed after the fixture has let go of the client
    // that points at it.
    FakeOpenAIServer server;
    std::shared_ptr<openai::AsyncOpenAI> client;
};

TEST_F(ScopeGuardrailRun, OutOfScopeMessageTripsBeforeTheAgentAnswers) {
    dir.write("acme/guardrails_config.yaml", kScopes);
    set_guardrails_client("acme", {.templates_root = dir.path()});
    // Only the verdict is queued; no reply is prepared for the agent, which must not be reached.
    server.enqueue(verdict(false));
    auto agent = guarded_agent(get_guardrails_for_agent("Triage Agent"));
    // The earlier greeting and answer are there to show, further down, that they are not sent to
    // the checker.
    Json messages = Json::array({{{"role", "user"}, {"content", "oi"}},
                                 {{"role", "assistant"}, {"content", "Olá!"}},
                                 {{"role", "user"}, {"content", "Vocês vendem pizza?"}}});
    // A try block instead of EXPECT_THROW, since the verdict carried by the exception is checked
    // too. ADD_FAILURE catches the run that returns normally.
    try {
        run_sync(runtime::Runner::run(agent, runtime::Input(messages)));
        ADD_FAILURE() << "no tripwire";
    } catch (const runtime::InputGuardrailTripwireTriggered& e) {
        EXPECT_EQ(e.guardrail_result.output.output_info["is_in_scope"], false);
        EXPECT_EQ(e.guardrail_result.output.output_info["reasoning"], "Pizza.");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);   // the agent itself was never called
    const Json& body = requests[0].body;
    EXPECT_EQ(body["model"], "agent-model");   // the guarded agent's model
    const Json& sent = body["messages"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_NE(sent[0]["content"].get<std::string>().find("Pedidos e entregas da Livraria Aurora."), std::string::npos);
    EXPECT_EQ(sent[1], (Json{{"role", "user"}, {"content", "Vocês vendem pizza?"}}));   // only the latest message
    // The checker asks for structured output, which also tells its request apart from the agent's.
    EXPECT_EQ(body["response_format"]["type"], "json_schema");
}

TEST_F(ScopeGuardrailRun, InScopeMessageReachesTheAgent) {
    dir.write("acme/guardrails_config.yaml", std::string(kScopes) + "model: checker-model\n");
    set_guardrails_client("acme", {.templates_root = dir.path()});
    // The queue order is the call order: the verdict answers the checker, the next reply answers
    // the agent.
    server.enqueue(verdict(true));
    server.enqueue(testing::chat_completion_text("Seu pedido sai hoje."));
    auto result = run_sync(runtime::Runner::run(guarded_agent(get_guardrails_for_agent("Triage Agent")),
                                                runtime::Input("Quando chega meu pedido?")));
    EXPECT_EQ(result.final_output_text(), "Seu pedido sai hoje.");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body["model"], "checker-model");   // the configured checker model
    EXPECT_EQ(requests[1].body["model"], "agent-model");
}

TEST_F(ScopeGuardrailRun, CheckerModelFollowsTheGuardedAgentsProvider) {
    dir.write("acme/guardrails_config.yaml",
              std::string(kScopes) + "model: checker-model\nprovider_models: {azure: azure-checker}\n");
    // Two settings compete here: the general "model" and the entry for "azure" under
    // "provider_models". The guardrails are requested with that provider name below, and the more
    // specific entry must win.
    set_guardrails_client("acme", {.templates_root = dir.path()});
    server.enqueue(verdict(true));
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(runtime::Runner::run(
        guarded_agent(get_guardrails_for_agent("Triage Agent", std::nullopt, {.provider_name = "azure"})),
        runtime::Input("Meu pedido?")));
    EXPECT_EQ(server.requests().at(0).body["model"], "azure-checker");
}

// The turn's run configuration reaches the checker's call like every other model call of
// the turn: with no default client at all, a host that passes its provider (or a model)
// in the RunConfig gets the checker on that provider.
TEST_F(ScopeGuardrailRun, TheCheckerUsesTheTurnsRunConfiguration) {
    runtime::reset_runtime_settings();   // no default client: only the run configuration names one
    dir.write("acme/guardrails_config.yaml", std::string(kScopes) + "model: checker-model\n");
    set_guardrails_client("acme", {.templates_root = dir.path()});
    // A second server stands for the host's provider. The fixture's own server stays up only to
    // show at the end that nothing went there.
    FakeOpenAIServer host_server;
    auto host_client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-host", .base_url = host_server.base_url(), .max_retries = 0});
    // Unlike guarded_agent, this agent has its model by name only, so the run configuration must
    // supply the client. It is built anew for each case.
    auto named_agent = [] {
        return std::make_shared<runtime::Agent>(runtime::Agent{
            .name = "Triage Agent",
            .instructions = "Você é a triagem.",
            .input_guardrails = get_guardrails_for_agent("Triage Agent"),
            .model = runtime::ModelRef(std::string("agent-model")),
        });
    };
    struct Case {
        const char* label;
        runtime::RunConfig config;
        const char* checker_model;
        const char* agent_model;
    };
    // A provider override changes who serves the calls and leaves both model names alone. A model
    // override replaces both names, even the checker model from the settings.
    const std::vector<Case> cases = {
        {"provider override", {.model_provider = std::make_shared<runtime::OpenAIProvider>(host_client, false)},
         "checker-model", "agent-model"},
        {"model override",
         {.model = runtime::OpenAIProvider(host_client, false).get_model("override-model")},
         "override-model", "override-model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share this server. Without clearing, the second case would count four requests
        // where two are expected.
        host_server.clear_requests();
        host_server.enqueue(verdict(true));
        host_server.enqueue(testing::chat_completion_text("Seu pedido sai hoje."));
        runtime::RunOptions options;
        options.run_config = c.config;
        auto result = run_sync(runtime::Runner::run(named_agent(), runtime::Input("Meu pedido?"), std::move(options)));
        EXPECT_EQ(result.final_output_text(), "Seu pedido sai hoje.");
        auto requests = host_server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].body["model"], c.checker_model);
        EXPECT_EQ(requests[0].body["response_format"]["type"], "json_schema");   // the checker's call
        EXPECT_EQ(requests[1].body["model"], c.agent_model);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ScopeGuardrailRun, AnInvalidCheckerReplyFailsClosed) {
    testing::LogCapture logs;
    // Not JSON, so there is no verdict to read. The run must then be stopped as if out of scope,
    // and the single warning is what tells the two apart.
    server.enqueue(testing::chat_completion_text("talvez"));
    // The guardrail is built straight from an about text, so neither a settings file nor a
    // selected client is needed.
    auto agent = guarded_agent({make_scope_guardrail("Pedidos.")});
    EXPECT_THROW(run_sync(runtime::Runner::run(agent, runtime::Input("Oi"))), runtime::InputGuardrailTripwireTriggered);
    EXPECT_EQ(logs.records("vendrask.guardrails", core::logging::WARNING).size(), 1u);
}

// A checker reply the provider refused, cut off or withheld fails closed, and the
// warning says what happened to the checker's reply (not that the user was out of scope).
TEST_F(ScopeGuardrailRun, ACheckerReplyTheProviderDidNotFinishFailsClosedSayingWhy) {
    struct Case {
        const char* label;
        Json message;
        const char* finish_reason;
        const char* said;
    };
    // The third row is the subtle one: its text is complete JSON that says "in scope", yet the
    // finish reason "length" marks it as cut off, so the verdict must not count.
    const std::vector<Case> cases = {
        {"refused", Json{{"role", "assistant"}, {"content", nullptr}, {"refusal", "Não posso avaliar isso."}}, "stop",
         "refused by the provider"},
        {"truncated", Json{{"role", "assistant"}, {"content", R"({"is_in_scope": true, "reas)"}}, "length",
         "truncated by the provider"},
        {"truncated but valid", Json{{"role", "assistant"}, {"content", R"({"is_in_scope": true, "reasoning": ""})"}},
         "length", "truncated by the provider"},
        {"withheld", Json{{"role", "assistant"}, {"content", nullptr}}, "content_filter",
         "the provider withheld the checker's reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts from a well-formed completion and replaces just the message and the finish
        // reason, so the rest of the envelope stays valid and cannot be the cause of the failure.
        Json reply = testing::chat_completion_text("x");
        reply["choices"][0]["message"] = c.message;
        reply["choices"][0]["finish_reason"] = c.finish_reason;
        server.enqueue(testing::FakeResponse::json(reply));
        // Created inside the loop, so that the count of one warning applies to each case by
        // itself.
        testing::LogCapture logs;
        auto agent = guarded_agent({make_scope_guardrail("Pedidos.")});
        try {
            run_sync(runtime::Runner::run(agent, runtime::Input("Oi")));
            ADD_FAILURE() << "no tripwire";
        } catch (const runtime::InputGuardrailTripwireTriggered& e) {
            EXPECT_EQ(e.guardrail_result.output.output_info["is_in_scope"], false);
        }
        auto warnings = logs.messages("vendrask.guardrails", core::logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.said), std::string::npos) << warnings[0];
        // That wording would blame the format of the reply, when the provider had ended or
        // withheld it.
        EXPECT_EQ(warnings[0].find("did not validate"), std::string::npos) << warnings[0];
    }
}

TEST_F(ScopeGuardrailRun, AFailingCheckerFailsTheRunInsteadOfClaimingOutOfScope) {
    // Here the call itself fails, so there is no reply to judge. The API error must reach the host
    // as it is, because a tripwire would claim something about the user's message.
    server.enqueue(testing::FakeResponse::server_error(500));
    auto agent = guarded_agent({make_scope_guardrail("Pedidos.")});
    EXPECT_THROW(run_sync(runtime::Runner::run(agent, runtime::Input("Oi"))), openai::APIStatusError);
}

TEST_F(ScopeGuardrailRun, AnEmptyMessageIsNotChecked) {
    // Only the agent's reply is queued. A checker call would consume it, and the count below would
    // no longer be one.
    server.enqueue(testing::chat_completion_text("Como posso ajudar?"));
    auto agent = guarded_agent({make_scope_guardrail("Pedidos.")});
    auto result = run_sync(runtime::Runner::run(agent, runtime::Input("   ")));
    EXPECT_EQ(result.final_output_text(), "Como posso ajudar?");
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace vendrask::guardrails
