#include "vendrask/multiagent/tools.hpp"

#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::multiagent::tools {
namespace {

namespace asio = boost::asio;
using core::Json;
using metadata::AgentMetadata;
using metadata::AgentMetadataRegistry;

using vendrask::testing::run_sync;

// The shape of a network the tool needs, nothing more.
struct MiniNetwork {
    std::map<std::string, std::shared_ptr<runtime::Agent>> agents;
    std::shared_ptr<AgentMetadataRegistry> agent_metadata = std::make_shared<AgentMetadataRegistry>();
    std::shared_ptr<runtime::Agent> agent_for(std::string_view key) const {
        auto it = agents.find(std::string(key));
        return it == agents.end() ? nullptr : it->second;
    }
};

class CallAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url(), .max_retries = 0});
        network = std::make_shared<MiniNetwork>();
        for (auto [key, name] : {std::pair{"answer", "Answer Agent"}, std::pair{"knowledge", "Knowledge Agent"},
                                 std::pair{"usage", "Usage Agent"}, std::pair{"flow", "Flow Agent"}}) {
            network->agents[key] = std::make_shared<runtime::Agent>(runtime::Agent{
                .name = name,
                .instructions = std::string("Você é o agente ") + key + ".",
                .model = runtime::OpenAIProvider(client, false).get_model(std::string("model-") + key),
            });
        }
        network->agent_metadata->set("answer", AgentMetadata{.can_call = {"knowledge", "usage"},
                                                             .builtin_tools = {"call_agent"}});
        network->agent_metadata->set("flow", AgentMetadata{.builtin_tools = {"call_agent"}});
    }

    std::string call(const std::shared_ptr<runtime::Tool>& tool, const Json& args) {
        runtime::RunContextWrapper ctx;
        return run_sync(tool->invoke(ctx, core::dumps(args)));
    }

    testing::FakeOpenAIServer server;
    std::shared_ptr<openai::AsyncOpenAI> client;
    std::shared_ptr<MiniNetwork> network;
};

TEST_F(CallAgentTest, AnAgentCallsAnotherAndAnswersWithItsResult) {
    auto answer = network->agents["answer"];
    answer->tools.push_back(build_call_agent_tool(network, "answer"));
    server.enqueue(testing::chat_completion_tool_calls(
        {{.name = "call_agent",
          .arguments = {{"agent", "knowledge"}, {"request", "Prazo de troca?"}, {"context", "{\"pedido\": 7}"}}}}));
    server.enqueue(testing::chat_completion_text("Trocas em até 30 dias."));
    server.enqueue(testing::chat_completion_text("Você pode trocar em até 30 dias."));

    auto result = run_sync(runtime::Runner::run(answer, runtime::Input("Posso trocar?")));
    EXPECT_EQ(result.final_output_text(), "Você pode trocar em até 30 dias.");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json& offered = requests[0].body["tools"][0]["function"];
    EXPECT_EQ(offered["name"], "call_agent");
    EXPECT_NE(offered["description"].get<std::string>().find("Agentes disponíveis: knowledge, usage."),
              std::string::npos);
    // The called agent: its own model and instructions, one user message with the payload.
    const Json& inner = requests[1].body;
    EXPECT_EQ(inner["model"], "model-knowledge");
    ASSERT_EQ(inner["messages"].size(), 2u);
    EXPECT_EQ(inner["messages"][0]["content"], "Você é o agente knowledge.");
    EXPECT_EQ(core::loads(inner["messages"][1]["content"].get<std::string>()),
              (Json{{"caller", "answer"}, {"request", "Prazo de troca?"}, {"context", {{"pedido", 7}}}}));
    // Its answer went back to the caller as the tool's output.
    const Json& last = requests[2].body["messages"].back();
    EXPECT_EQ(last["role"], "tool");
    EXPECT_EQ(last["content"], "Trocas em até 30 dias.");
}

// The called agent's run is a model call of the calling turn: the turn's model override
// reaches it too (and the turn's hooks stay with the turn's own agents).
TEST_F(CallAgentTest, TheCalledAgentRunsWithTheTurnsRunConfiguration) {
    auto answer = network->agents["answer"];
    answer->tools.push_back(build_call_agent_tool(network, "answer"));
    testing::FakeOpenAIServer host_server;
    auto host_client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-host", .base_url = host_server.base_url(), .max_retries = 0});
    host_server.enqueue(testing::chat_completion_tool_calls(
        {{.name = "call_agent", .arguments = {{"agent", "knowledge"}, {"request", "Prazo de troca?"}}}}));
    host_server.enqueue(testing::chat_completion_text("Trocas em até 30 dias."));
    host_server.enqueue(testing::chat_completion_text("Até 30 dias."));

    runtime::RunOptions options;
    options.run_config = runtime::RunConfig{.model = runtime::OpenAIProvider(host_client, false).get_model("override")};
    auto result = run_sync(runtime::Runner::run(answer, runtime::Input("Posso trocar?"), std::move(options)));
    EXPECT_EQ(result.final_output_text(), "Até 30 dias.");
    auto requests = host_server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.body["model"], "override");
    EXPECT_EQ(requests[1].body["messages"][0]["content"], "Você é o agente knowledge.");   // the called agent
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CallAgentTest, CallsOutsideWhatTheMetadataAllowsAreRefused) {
    testing::LogCapture logs;
    auto tool = build_call_agent_tool(network, "answer");
    for (const std::string target : {"flow", "answer", "triage", "nobody"}) {
        std::string reply = call(tool, {{"agent", target}, {"request", "x"}});
        EXPECT_NE(reply.find("não pode ser chamado por 'answer'"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Agentes disponíveis: knowledge, usage."), std::string::npos) << reply;
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(logs.records("vendrask.multiagent.tools", core::logging::WARNING).size(), 4u);
}

TEST_F(CallAgentTest, AnEmptyCanCallAllowsEveryOtherAgentWithoutACallTool) {
    EXPECT_EQ(callable_agents({.agent_for = [&](std::string_view k) { return network->agent_for(k); },
                               .agent_metadata = [&] {
                                   return std::shared_ptr<const AgentMetadataRegistry>(network->agent_metadata);
                               }},
                              "flow"),
              (std::vector<std::string>{"knowledge", "usage"}));   // not itself, not answer (has call_agent)
    auto tool = build_call_agent_tool(network, "flow");
    std::string reply = call(tool, {{"agent", "answer"}, {"request", "x"}});
    EXPECT_NE(reply.find("não pode ser chamado"), std::string::npos);
}

TEST_F(CallAgentTest, TheToolDoesNotKeepTheNetworkAlive) {
    auto tool = build_call_agent_tool(network, "answer");
    std::weak_ptr<MiniNetwork> weak = network;
    network.reset();
    EXPECT_TRUE(weak.expired());
    std::string reply = call(tool, {{"agent", "knowledge"}, {"request", "x"}});
    EXPECT_NE(reply.find("não está mais disponível"), std::string::npos) << reply;
}

}  // namespace
}  // namespace vendrask::multiagent::tools
