// Standard build: handoff wiring, call-agent tools, the network record it returns and
// the memory instruction block.
#include "vendrask/network/test_support.hpp"

#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::network {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace test_support;

// ---------------------------------------------------------------------------------
// Standard build: wiring

TEST_F(NetworkTest, TheFullHandoffGraph) {
    // Onboarding and scheduling are off by default, so both flags are set to get the whole graph.
    // ElementsAre compares order as well as membership, so a handoff that moves within a list
    // fails here too.
    StandardNetworkOptions options;
    options.include_onboarding = true;
    options.include_scheduling = true;
    auto n = build(options);
    EXPECT_THAT(names_of(n->triage->handoffs),
                ElementsAre("Flow Agent", "Interview Agent", "Confirmation Agent", "Knowledge Agent", "Usage Agent",
                            "Scheduling Agent", "Farewell Agent", "Onboarding Agent", "Escalation Agent",
                            "Feedback Agent"));
    EXPECT_THAT(names_of(n->flow->handoffs),
                ElementsAre("Interview Agent", "Triage Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->interview->handoffs),
                ElementsAre("Answer Agent", "Knowledge Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->answer->handoffs),
                ElementsAre("Triage Agent", "Confirmation Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->confirmation->handoffs), ElementsAre("Triage Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->knowledge->handoffs),
                ElementsAre("Triage Agent", "Flow Agent", "Escalation Agent", "Feedback Agent"));
    // These three agents share one list. The name streamed after the check tells which of them
    // broke it.
    for (const auto& a : {n->usage, n->scheduling, n->onboarding})
        EXPECT_THAT(names_of(a->handoffs), ElementsAre("Triage Agent", "Escalation Agent", "Feedback Agent")) << a->name;
    EXPECT_THAT(names_of(n->escalation->handoffs), ElementsAre("Triage Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->feedback->handoffs), ElementsAre("Triage Agent", "Escalation Agent"));
    // Farewell ends the conversation: it gets no way back to triage, and escalation and feedback,
    // which the other agents' lists carry, are not added to it.
    EXPECT_TRUE(n->farewell->handoffs.empty());
}

TEST_F(NetworkTest, OnlyTriage) {
    StandardNetworkOptions options;
    // The loop writes through pointers to the flags, so they must share one type. Triage has no
    // flag and stays. An agent added with a flag that is on by default has to be listed here, or
    // it would show up in the agent list below.
    for (auto* flag : {&options.include_flow, &options.include_interview, &options.include_answer,
                       &options.include_knowledge, &options.include_confirmation, &options.include_usage,
                       &options.include_onboarding, &options.include_escalation, &options.include_feedback,
                       &options.include_scheduling, &options.include_farewell}) {
        *flag = false;
    }
    auto n = build(options);
    EXPECT_THAT(names_of(n->get_all_agents()), ElementsAre("Triage Agent"));
    EXPECT_TRUE(n->triage->handoffs.empty());
    EXPECT_TRUE(n->triage->tools.empty());
}

TEST_F(NetworkTest, EscalationWithoutFeedback) {
    StandardNetworkOptions options;
    options.include_feedback = false;
    auto n = build(options);
    EXPECT_THAT(names_of(n->escalation->handoffs), ElementsAre("Triage Agent"));
    // Checks the handoffs of the whole network, so a leftover link to the agent that was not built
    // is found on whichever agent holds it.
    for (const auto& a : n->get_all_agents())
        for (const auto& h : a->handoffs) EXPECT_NE(h->name, "Feedback Agent") << a->name;
}

TEST_F(NetworkTest, InternalAgentsStayOffTriagesListOnly) {
    // Two entries use role keys and the third uses the display name. Triage still lists the Usage
    // Agent below, so a display name does not hide an agent, yet the entry is kept and the
    // registry holds three.
    write("acme", "multiagent_config.yaml",
          "agents:\n  knowledge:\n    exposed_to_user: false\n  escalation:\n    exposed_to_user: false\n"
          "  Usage Agent:\n    exposed_to_user: false\n");
    auto n = build();
    EXPECT_THAT(names_of(n->triage->handoffs),
                ElementsAre("Flow Agent", "Interview Agent", "Confirmation Agent", "Usage Agent", "Farewell Agent",
                            "Feedback Agent"));
    EXPECT_THAT(names_of(n->interview->handoffs),
                ElementsAre("Answer Agent", "Knowledge Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->feedback->handoffs), ElementsAre("Triage Agent", "Escalation Agent"));
    // The registry is the build's own object.
    ASSERT_EQ(n->agent_metadata->size(), 3u);
}

TEST_F(NetworkTest, CustomToolsForAnAgentThatWasNotBuiltAreWarned) {
    StandardNetworkOptions options;
    // The two keys fail for different reasons: farewell accepts no custom tools, while scheduling
    // is a valid key whose agent is off by default. The unsupported key is warned about first,
    // which is why the text is checked at index 1.
    options.custom_tools = CustomToolsMap{{"scheduling", {tool("agendar")}}, {"farewell", {tool("x")}}};
    testing::LogCapture logs;
    build(options);
    const auto warnings = logs.messages("vendrask.network", core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1],
              "create_standard_network: custom_tools target agent(s) ['scheduling'] that are not built in this "
              "network (disabled by an include_* flag or an access filter) — those tools are ignored. Pass "
              "include_<agent>=True (e.g. include_scheduling=True) to enable them.");
}

TEST_F(NetworkTest, CallAgentToolsGoToTheAgentsWhoseMetadataAsksForThem) {
    // Answer asks for call_agent and for a name the build does not know, knowledge asks just for
    // the unknown name, and scheduling asks for call_agent without being built.
    write("acme", "multiagent_config.yaml",
          "agents:\n  answer:\n    builtin_tools: [call_agent, outro]\n    can_call: [knowledge]\n"
          "  scheduling:\n    builtin_tools: [call_agent]\n  knowledge:\n    builtin_tools: [outro]\n");
    StandardNetworkOptions options;
    options.custom_tools = CustomToolsMap{{"answer", {tool("minha_ferramenta")}}};
    auto n = build(options);
    // One custom tool plus the call_agent tool makes two, so the unknown name outro added nothing.
    // The caller's tool keeps the first place.
    ASSERT_EQ(n->answer->tools.size(), 2u);
    EXPECT_EQ(n->answer->tools[0]->name, "minha_ferramenta");
    EXPECT_TRUE(n->knowledge->tools.empty());
    EXPECT_FALSE(n->scheduling);
}

TEST_F(NetworkTest, DroppingABuiltNetworkFreesEveryAgent) {
    // The call_agent tool is included because a tool that held its agents strongly would keep them
    // alive just as a handoff cycle does.
    write("acme", "multiagent_config.yaml", "agents:\n  answer:\n    builtin_tools: [call_agent]\n");
    std::vector<std::weak_ptr<runtime::Agent>> agents;
    {
        auto n = build();
        ASSERT_FALSE(n->answer->tools.empty());
        for (const auto& a : n->get_all_agents()) agents.push_back(a);
    }
    // Without this check an empty list would let the loop below pass with nothing tested.
    ASSERT_FALSE(agents.empty());
    for (const auto& a : agents) EXPECT_TRUE(a.expired());
}

TEST_F(NetworkTest, TheMemoryBlockIsAppendedWhenATagIsGiven) {
    // An empty tag counts as no tag: the network's field stays unset and no agent gets the block.
    StandardNetworkOptions empty_tag;
    empty_tag.memory_context_block_tag = "";
    auto without = build(empty_tag);
    EXPECT_FALSE(without->memory_context_block_tag);
    for (const auto& a : without->get_all_agents())
        EXPECT_THAT(a->instructions_text(), ::testing::Not(HasSubstr("MEMÓRIA DE SESSÕES ANTERIORES")));

    StandardNetworkOptions tagged;
    tagged.memory_context_block_tag = "memoria";
    auto with = build(tagged);
    EXPECT_EQ(with->memory_context_block_tag, std::optional<std::string>("memoria"));
    std::string block(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE);
    // The template holds the placeholder twice and find returns the first one left, so the second
    // call fills the second place. The 5 is the length of "{tag}".
    block.replace(block.find("{tag}"), 5, "memoria");
    block.replace(block.find("{tag}"), 5, "memoria");
    EXPECT_THAT(block, HasSubstr("``<memoria>...</memoria>``"));
    for (const auto& a : with->get_all_agents()) EXPECT_THAT(a->instructions_text(), ::testing::EndsWith(block));
}

TEST(MemoryBlockTest, TemplateTextAndInjection) {
    // The length is counted in code points, not bytes, because accented letters take more than one
    // byte in UTF-8.
    EXPECT_EQ(core::pytext::code_point_count(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE), 582u);
    EXPECT_THAT(std::string(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE), ::testing::StartsWith("\n\n## MEMÓRIA"));
    // This is a plain TEST without the fixture, so it has to clear the process-wide configuration
    // itself.
    config::settings::reset_config();
    auto text = agent("T", "Base.");
    auto function = std::make_shared<runtime::Agent>(runtime::Agent{
        .name = "F", .instructions = runtime::InstructionsFunction(
                         [](runtime::RunContextWrapper&, const runtime::Agent&) { return std::string("dyn"); })});
    AgentNetwork network({.triage = text, .flow = function});
    // Injecting twice appends the block twice, as the expected text below shows. The function does
    // not look for an earlier block, so a caller must run it once per network.
    _inject_memory_context_block(network, "m");
    _inject_memory_context_block(network, "m");
    std::string block(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE);
    block.replace(block.find("{tag}"), 5, "m");
    block.replace(block.find("{tag}"), 5, "m");
    EXPECT_EQ(text->instructions_text(), "Base." + block + block);
    // An agent whose instructions come from a function is left as it is and is not turned into one
    // with fixed text.
    EXPECT_FALSE(function->has_text_instructions());
}

TEST_F(NetworkTest, UserLoaderIsStoredAsGiven) {
    EXPECT_FALSE(build()->user_loader);
    StandardNetworkOptions options;
    options.user_loader = [](const Json&) { return std::optional<models::UserContext>(models::UserContext{.user_id = "x"}); };
    auto n = build(options);
    ASSERT_TRUE(n->user_loader);
    // Calling the stored loader, rather than just testing that it is set, shows that the caller's
    // own function arrived.
    EXPECT_EQ(n->user_loader(Json::array())->user_id, "x");
}

TEST_F(NetworkTest, AConfigRecordDrivesTheBuildUnlessAnOptionIsPassed) {
    NetworkConfig record;
    record.templates_root = root();
    record.client = "acme";
    record.include_scheduling = true;
    // The record and the option disagree on usage, so the built agent shows the option winning,
    // while scheduling is set just in the record and shows the record filling the gap.
    record.include_usage = false;
    StandardNetworkOptions options;
    options.config = record;
    options.include_usage = true;
    // The factory is called directly because the fixture's build() would fill in the root and the
    // client and hide whether they came from the record.
    auto n = create_standard_network(options);
    EXPECT_TRUE(n->scheduling);
    EXPECT_TRUE(n->usage);
    EXPECT_EQ(n->current_client, "acme");
}

}  // namespace
}  // namespace vendrask::network
