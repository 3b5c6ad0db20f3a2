// The agent network record, its communication style and the turn run.
#include "vendrask/network/test_support.hpp"

#include "agents/errors.hpp"
#include "agents/openai_provider.hpp"
#include "agents/runner.hpp"
#include "core/errors.hpp"
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/run_sync.hpp"
#include "vendrask/config.hpp"
#include "vendrask/models/outputs.hpp"
#include "vendrask/templates.hpp"

#include <boost/asio/awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::network {
namespace {

namespace asio = boost::asio;
using core::Json;
using ::testing::ElementsAre;

using vendrask::testing::run_sync;

using namespace test_support;

const std::string STYLE_HEADING = "\n\n## Estilo de Comunicação\n";

// ---------------------------------------------------------------------------------
// AgentStyle

struct StyleCase {
    const char* label;
    AgentStyle style;
    std::string expected;
};

TEST(AgentStyleTest, RendersEachFieldInOrder) {
    const std::vector<StyleCase> cases = {
        {"all empty", {}, ""},
        {"tone only", {.tone = "empático"}, STYLE_HEADING + "**Tom de conversa:** empático."},
        {"formal in capitals",
         {.language_style = "FORMAL"},
         STYLE_HEADING +
             "**Linguagem:** Use linguagem formal e respeitosa, evitando gírias e expressões coloquiais."},
        {"language outside the map keeps the value as given",
         {.language_style = " Formal"},
         STYLE_HEADING + "**Linguagem:** Estilo de linguagem:  Formal"},
        {"length outside the map",
         {.response_length = "curtíssimo"},
         STYLE_HEADING + "**Respostas:** Tamanho das respostas: curtíssimo"},
        {"length in the map",
         {.response_length = "Detalhado"},
         STYLE_HEADING + "**Respostas:** Forneça respostas detalhadas e completas, explicando cada ponto relevante."},
        {"all four",
         {.tone = "consultivo", .language_style = "neutro", .response_length = "conciso",
          .custom_rules = "- Nunca prometa prazos.\n- Use o nome do cliente."},
         STYLE_HEADING + "**Tom de conversa:** consultivo.\n\n" +
             "**Linguagem:** Use linguagem neutra e objetiva, focando na clareza.\n\n" +
             "**Respostas:** Seja conciso e direto nas respostas, evitando informações desnecessárias.\n\n" +
             "**Regras adicionais:**\n- Nunca prometa prazos.\n- Use o nome do cliente."},
        {"informal and moderado",
         {.language_style = "informal", .response_length = "moderado"},
         STYLE_HEADING + "**Linguagem:** Use linguagem informal e descontraída, aproximando-se do usuário.\n\n" +
             "**Respostas:** Forneça respostas com nível médio de detalhe, equilibrando clareza e completude."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.style.build_style_prompt(), c.expected) << c.label;
}

TEST(AgentStyleTest, ConvertsATemplateStyleEntryFieldByField) {
    templates::AgentStyleConfig cfg{
        .tone = "profissional", .language_style = "formal", .response_length = "x", .custom_rules = "r\ns"};
    EXPECT_EQ(_agent_style_config_to_agent_style(cfg),
              (AgentStyle{.tone = "profissional", .language_style = "formal", .response_length = "x",
                          .custom_rules = "r\ns"}));
}

// ---------------------------------------------------------------------------------
// AgentNetwork record

TEST_F(NetworkTest, ADefaultNetworkHasEmptySlotsItsOwnRegistryAndCountsAsBuilt) {
    const auto before = config::networks_built();
    AgentNetwork first;
    AgentNetwork second;
    EXPECT_EQ(config::networks_built(), before + 2);
    EXPECT_TRUE(first.get_all_agents().empty());
    EXPECT_EQ(first.current_client, "standard");
    ASSERT_TRUE(first.agent_metadata && second.agent_metadata);
    EXPECT_TRUE(first.agent_metadata->empty());
    EXPECT_NE(first.agent_metadata, second.agent_metadata);
    EXPECT_FALSE(first.templates_root || first.user_loader || first.loaded_user_context || first.history_window ||
                 first.last_agent_name || first.memory_backend || first.pre_run_hook ||
                 first.memory_context_block_tag);
    EXPECT_FALSE(first.sticky_agent_hint || first._warned_memory_block_missing);
}

TEST_F(NetworkTest, GetAllAgentsFollowsRoleOrderAndSkipsEmptySlots) {
    AgentNetwork network({.triage = agent("T"), .answer = agent("A"), .onboarding = agent("O"),
                          .feedback = agent("F"), .scheduling = agent("S"), .farewell = agent("W")});
    EXPECT_THAT(names_of(network.get_all_agents()), ElementsAre("T", "A", "O", "F", "S", "W"));
    auto listed = network.get_all_agents();
    listed.clear();
    EXPECT_EQ(network.get_all_agents().size(), 6u);
    EXPECT_EQ(network.agent_for("scheduling")->name, "S");
    EXPECT_EQ(network.agent_for("Scheduling Agent"), nullptr);
}

TEST_F(NetworkTest, AddEscalationAndFeedbackToAllAppendOnceAndSkipThemselvesAndFarewell) {
    auto triage = agent("T"), flow = agent("Fl"), escalation = agent("E"), feedback = agent("F"),
         farewell = agent("W");
    flow->handoffs = {escalation, triage};
    AgentNetwork network(
        {.triage = triage, .flow = flow, .escalation = escalation, .feedback = feedback, .farewell = farewell});
    network.add_escalation_to_all();
    network.add_escalation_to_all();
    network.add_feedback_to_all();
    network.add_feedback_to_all();
    EXPECT_THAT(names_of(triage->handoffs), ElementsAre("E", "F"));
    EXPECT_THAT(names_of(flow->handoffs), ElementsAre("E", "T", "F"));   // escalation kept in its place
    EXPECT_THAT(names_of(escalation->handoffs), ElementsAre("F"));
    EXPECT_THAT(names_of(feedback->handoffs), ElementsAre("E"));
    EXPECT_TRUE(farewell->handoffs.empty());

    AgentNetwork without({.triage = agent("T2")});
    without.add_escalation_to_all();
    without.add_feedback_to_all();
    EXPECT_TRUE(without.triage->handoffs.empty());
}

TEST_F(NetworkTest, DestroyingTheNetworkFreesHandoffCycles) {
    std::weak_ptr<runtime::Agent> weak_triage, weak_flow;
    {
        auto triage = agent("T"), flow = agent("F");
        triage->handoffs = {flow};
        flow->handoffs = {triage};
        weak_triage = triage;
        weak_flow = flow;
        auto network = std::make_shared<AgentNetwork>(AgentNetworkFields{.triage = triage, .flow = flow});
    }
    EXPECT_TRUE(weak_triage.expired());
    EXPECT_TRUE(weak_flow.expired());
}

// ---------------------------------------------------------------------------------
// The turn run, on the fake model server

class RunTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url()});
        runtime::set_default_openai_client(client);
    }

    std::shared_ptr<AgentNetwork> triage_network(std::string instructions = "Você é a triagem.") {
        auto triage = agent("Triage Agent", std::move(instructions));
        triage->model = std::string("gpt-test");
        return std::make_shared<AgentNetwork>(AgentNetworkFields{.triage = triage});
    }

    static Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
    static Json sys(const std::string& text) { return {{"role", "system"}, {"content", text}}; }

    Json request_messages(std::size_t index) const { return server.requests().at(index).body.at("messages"); }

    testing::FakeOpenAIServer server;
    std::shared_ptr<openai::AsyncOpenAI> client;
};

TEST_F(RunTest, ATurnRunsFromTriageWithInjectedMessagesInFront) {
    auto network = triage_network();
    server.enqueue(testing::chat_completion_text("Olá! Como posso ajudar?"));
    Json messages = Json::array({user("oi"), Json{{"role", "assistant"}, {"content", "Olá"}}, user("quero ajuda")});
    const Json original = messages;
    std::string reply = run_sync(network->run(messages, {.context_injection = Json::array({sys("contexto")})}));
    EXPECT_EQ(reply, "Olá! Como posso ajudar?");
    EXPECT_EQ(messages, original);
    const Json sent = request_messages(0);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], sys("Você é a triagem."));
    EXPECT_EQ(sent[1], sys("contexto"));
    EXPECT_EQ(sent[2], user("oi"));
    EXPECT_EQ(sent[4], user("quero ajuda"));
    EXPECT_EQ(server.requests().at(0).body.at("model"), "gpt-test");
}

TEST_F(RunTest, TheHostHookSeesThePreparedListAndItsResultIsWhatRuns) {
    auto network = triage_network();
    Json seen;
    network->pre_run_hook = [&](Json list) -> asio::awaitable<Json> {
        seen = list;
        co_return Json::array({user("substituída")});
    };
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(network->run(Json::array({user("B"), user("C")}),
                          {.context_injection = Json::array({sys("A")})}));
    EXPECT_EQ(seen, Json::array({sys("A"), user("B"), user("C")}));
    EXPECT_EQ(request_messages(0), Json::array({sys("Você é a triagem."), user("substituída")}));

    // An empty injection list is the same as none.
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(network->run(Json::array({user("B")}), {.context_injection = Json::array()}));
    EXPECT_EQ(seen, Json::array({user("B")}));
}

TEST_F(RunTest, RunConfigIsPassedThroughOnlyWhenGiven) {
    auto network = triage_network();
    server.enqueue(testing::chat_completion_text("a"));
    server.enqueue(testing::chat_completion_text("b"));
    run_sync(network->run(Json::array({user("oi")})));
    run_sync(network->run(Json::array({user("oi")}),
                          {.run_config = runtime::RunConfig{.model = std::string("override-model")}}));
    EXPECT_EQ(server.requests().at(0).body.at("model"), "gpt-test");
    EXPECT_EQ(server.requests().at(1).body.at("model"), "override-model");
}

TEST_F(RunTest, TheTurnLimitIsReadFromTheEnvironmentOnEveryTurn) {
    auto network = triage_network();
    network->triage->tools = {tool("consultar")};
    // The model calls the tool until it sees a tool result, then answers.
    server.set_handler([](const testing::FakeRequest& request) {
        const Json& messages = request.body.at("messages");
        if (messages.back().at("role") == "tool") return testing::FakeResponse::json(testing::chat_completion_text("pronto"));
        return testing::FakeResponse::json(testing::chat_completion_tool_calls({{.name = "consultar"}}));
    });
    env.set("VENDRASK_HOPCAP", "1");
    EXPECT_THROW(run_sync(network->run(Json::array({user("oi")}))), runtime::MaxTurnsExceeded);
    env.set("VENDRASK_HOPCAP", "2");
    EXPECT_EQ(run_sync(network->run(Json::array({user("oi")}))), "pronto");
}

TEST_F(RunTest, AStructuredOutputComesBackAsItsJsonText) {
    auto network = triage_network();
    network->triage->output_type = models::outputs::GuardrailValidationOutput::model_type();
    server.enqueue(testing::chat_completion_text(R"({"is_in_scope": true, "reasoning": "saudação"})"));
    EXPECT_EQ(run_sync(network->run(Json::array({user("oi")}))), R"({"is_in_scope": true, "reasoning": "saudação"})");
}

TEST_F(RunTest, AnEmptyTriageSlotFailsBeforeAnythingElse) {
    AgentNetwork network;
    bool hook_called = false;
    network.pre_run_hook = [&](Json list) -> asio::awaitable<Json> {
        hook_called = true;
        co_return list;
    };
    try {
        run_sync(network.run(Json::array({user("oi")})));
        FAIL() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "AgentNetwork.run() called but triage agent is unset; the sequential factory always populates "
                     "it.");
    }
    EXPECT_FALSE(hook_called);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RunTest, ErrorsOfTheHookReachTheCallerUnchanged) {
    auto network = triage_network();
    network->pre_run_hook = [](Json) -> asio::awaitable<Json> {
        throw core::KeyError("hook failed");
        co_return Json::array();
    };
    EXPECT_THROW(run_sync(network->run(Json::array({user("oi")}))), core::KeyError);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace vendrask::network
