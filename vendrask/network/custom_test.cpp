// The custom network (a standard network with rewired handoffs) and the parallel
// network factory.
#include "vendrask/network/test_support.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"
#include "vendrask/multiagent/parallel.hpp"
#include "vendrask/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::network {
namespace {

using ::testing::ElementsAre;

using namespace test_support;

// ---------------------------------------------------------------------------------
// Custom network

class CustomNetworkTest : public NetworkTest {
protected:
    std::shared_ptr<AgentNetwork> custom(HandoffMap map, StandardNetworkOptions further = {}) {
        return create_custom_network(
            {.templates_root = root(), .client = "acme", .network_config = std::move(map), .options = std::move(further)});
    }
    static std::string known_warning(const std::string& target, const std::string& source) {
        return "create_custom_network: handoff target '" + target + "' declared for agent '" + source +
               "' is not a known agent (typo?) — ignoring it. Known agents: answer, confirmation, escalation, "
               "farewell, feedback, flow, interview, knowledge, onboarding, triage, usage";
    }
};

TEST_F(CustomNetworkTest, NamedAgentsGetExactlyTheGivenLists) {
    auto n = custom(HandoffMap{{"triage", {"flow", "knowledge"}}, {"answer", {}}});
    EXPECT_THAT(names_of(n->triage->handoffs), ElementsAre("Flow Agent", "Knowledge Agent"));
    EXPECT_TRUE(n->answer->handoffs.empty());
    EXPECT_THAT(names_of(n->flow->handoffs),
                ElementsAre("Interview Agent", "Triage Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_FALSE(n->onboarding);
}

TEST_F(CustomNetworkTest, UnknownTargetsAreWarnedUnbuiltOnesDroppedSilently) {
    StandardNetworkOptions further;
    further.include_scheduling = true;
    further.include_usage = false;
    testing::LogCapture logs;
    auto n = custom(HandoffMap{{"triage", {"flow", "knowlege", "usage", "scheduling", "triage", "flow"}},
                               {"scheduling", {"flow"}},
                               {"nada", {"flow"}}},
                    further);
    EXPECT_THAT(names_of(n->triage->handoffs), ElementsAre("Flow Agent", "Triage Agent", "Flow Agent"));
    EXPECT_THAT(names_of(n->scheduling->handoffs), ElementsAre("Triage Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::WARNING),
              (std::vector<std::string>{known_warning("knowlege", "triage"), known_warning("scheduling", "triage")}));
}

TEST_F(CustomNetworkTest, AnOnboardingKeyAsksForTheOnboardingAgent) {
    auto with_key = custom(HandoffMap{{"onboarding", {}}});
    ASSERT_TRUE(with_key->onboarding);
    EXPECT_TRUE(with_key->onboarding->handoffs.empty());
    auto as_target = custom(HandoffMap{{"triage", {"onboarding", "flow"}}});
    EXPECT_FALSE(as_target->onboarding);
    EXPECT_THAT(names_of(as_target->triage->handoffs), ElementsAre("Flow Agent"));
}

TEST_F(CustomNetworkTest, OptionsThisFactorySetsCannotBeRepeated) {
    StandardNetworkOptions with_client;
    with_client.client = "outro";
    EXPECT_THROW(custom(HandoffMap{}, with_client), core::TypeError);
    StandardNetworkOptions with_onboarding;
    with_onboarding.include_onboarding = false;
    EXPECT_THROW(custom(HandoffMap{}, with_onboarding), core::TypeError);
    StandardNetworkOptions with_root;
    with_root.templates_root = root();
    EXPECT_THROW(custom(HandoffMap{}, with_root), core::TypeError);
    EXPECT_THROW(create_custom_network({.templates_root = root(), .client = "acme"}), core::ValueError);
    EXPECT_EQ(templates::get_default_client(), "standard");   // nothing was built
}

// ---------------------------------------------------------------------------------
// Parallel network

class ParallelFactoryTest : public NetworkTest {
protected:
    std::shared_ptr<multiagent::parallel::ParallelNetwork> parallel(
        std::optional<std::map<std::string, AgentPtr>> custom_agents = std::nullopt) {
        return create_parallel_network(
            {.templates_root = root(), .client = "acme", .custom_agents = std::move(custom_agents)});
    }
    void write_config(const std::string& body) { write("acme", "multiagent_config.yaml", body); }

    static constexpr const char* THREE =
        "network_type: parallel\n"
        "agents:\n"
        "  risco:\n    output_schema: client_resources.signals.Sinal\n"
        "  preco:\n    output_schema: client_resources.signals.Sinal\n    exposed_to_user: false\n"
        "  estoque:\n    output_schema: client_resources.signals.Sinal\n"
        "  coordenador: {}\n"
        "  auditor: {}\n"
        "fanout: [risco, preco, estoque]\n"
        "coordinator: coordenador\n"
        "parallel_timeout_s: 5\n"
        "parallel_max_concurrency: 2\n"
        "parallel_partial_ok: true\n";
};

// Neither factory falls back to the current folder when no root is given.
TEST_F(NetworkTest, CustomAndParallelFactoriesRequireARoot) {
    using ::testing::StartsWith;
    EXPECT_THAT([] { create_custom_network({.client = "acme", .network_config = HandoffMap{}}); },
                ::testing::ThrowsMessage<core::TypeError>(StartsWith("templates_root is required")));
    EXPECT_THAT([] { create_parallel_network({.client = "acme"}); },
                ::testing::ThrowsMessage<core::TypeError>(StartsWith("templates_root is required")));
}

TEST_F(ParallelFactoryTest, ASequentialClientIsRefused) {
    write_config("network_type: sequential\n");
    try {
        parallel();
        FAIL() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "create_parallel_network: multiagent_config.yaml for client='acme' declares "
                  "network_type='sequential'; expected 'parallel'. Use create_standard_network for sequential "
                  "networks.");
    }
}

TEST_F(ParallelFactoryTest, BuildsBareAgentsForDeclaredNamesAndForcesFanoutInternal) {
    write_config(THREE);
    config::get_config().default_model = "modelo-padrao";
    auto coordinator = agent("Coordenador da Casa", "Junte os pareceres.");
    testing::LogCapture logs;
    auto network = parallel(std::map<std::string, AgentPtr>{{"coordenador", coordinator}});
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::WARNING),
              std::vector<std::string>{"create_parallel_network: forced exposed_to_user=False on fanout agents "
                                       "['estoque', 'risco'] (fanout agents are internal by definition)."});
    ASSERT_TRUE(network);
    EXPECT_THAT(network->fanout, ElementsAre("risco", "preco", "estoque"));
    EXPECT_EQ(network->coordinator, "coordenador");
    EXPECT_EQ(network->max_concurrency, 2);
    EXPECT_TRUE(network->partial_ok);
    ASSERT_EQ(network->agents.size(), 5u);
    for (const auto& [name, a] : network->agents) {
        if (name == "coordenador") {
            EXPECT_EQ(a, coordinator);
            continue;
        }
        EXPECT_EQ(a->name, name);   // auditor too: declared, neither fan-out nor coordinator
        EXPECT_EQ(a->instructions_text(), "");
        EXPECT_EQ(std::get<std::string>(a->model), "modelo-padrao");
    }
    for (const auto& [name, metadata] : *network->agent_metadata) {
        if (name == "risco" || name == "preco" || name == "estoque") {
            EXPECT_FALSE(metadata.exposed_to_user) << name;
        }
    }
}

TEST_F(ParallelFactoryTest, UndeclaredReferencesAreListedInOrder) {
    write_config(
        "network_type: parallel\nagents:\n  b:\n    output_schema: client_resources.S\n  a: {}\n"
        "fanout: [x, b, x]\ncoordinator: chefe\n");
    testing::LogCapture logs;
    try {
        parallel();
        FAIL() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "create_parallel_network: multiagent_config.yaml references agents ['x', 'x', 'chefe'] in "
                  "fanout/coordinator but they are missing from the 'agents' block. Declared agents: ['a', 'b'].");
    }
    // The forcing took effect before the check failed.
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::WARNING).size(), 1u);
}

TEST_F(ParallelFactoryTest, HostAgentsMustBeDeclared) {
    write_config(THREE);
    try {
        parallel(std::map<std::string, AgentPtr>{{"risco", agent("r")}, {"zeta", agent("z")}, {"alfa", agent("a")}});
        FAIL() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "create_parallel_network: custom_agents references ['alfa', 'zeta'] which are not declared in "
                  "the YAML's 'agents' block. Declared agents: ['auditor', 'coordenador', 'estoque', 'preco', "
                  "'risco'].");
    }
    EXPECT_NO_THROW(parallel(std::map<std::string, AgentPtr>{}));
}

TEST_F(ParallelFactoryTest, AnEmptyCoordinatorReachesTheNetworksValidation) {
    write_config(
        "network_type: parallel\nagents:\n  a:\n    output_schema: client_resources.S\nfanout: [a]\n");
    EXPECT_THROW(parallel(), multiagent::parallel::ParallelNetworkConfigError);
}

}  // namespace
}  // namespace vendrask::network
