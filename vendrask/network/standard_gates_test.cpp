// Standard build: the option checks, the gates and what the client's configuration
// decides before any agent is built.
#include "vendrask/network/test_support.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::network {
namespace {

using core::Json;
using ::testing::HasSubstr;

using namespace test_support;

// ---------------------------------------------------------------------------------
// Standard build: options, gates and client configuration

TEST_F(NetworkTest, ARecordWithoutRootFailsBeforeTouchingTheTemplateLoader) {
    // The record is passed along but its root is emptied, so neither of the two sources named in
    // the error message provides one.
    NetworkConfig config;
    config.templates_root.reset();
    StandardNetworkOptions options;
    options.config = config;
    try {
        // The factory is called directly, since networks made through build() carry the fixture's
        // root and would not reach this error.
        create_standard_network(options);
        FAIL() << "no error";
    } catch (const core::TypeError& e) {
        EXPECT_STREQ(e.what(), "templates_root is required: pass it directly or via NetworkConfig.");
    }
    // The loader still has the root ".", so the check ran before any shared loader state was
    // changed.
    EXPECT_EQ(templates::get_templates_root(), std::filesystem::path("."));
}

TEST_F(NetworkTest, UserContextGate) {
    const std::string message =
        "Filtros de acesso estao configurados (agent_filters, access_config.yaml ou filtered_tools), mas "
        "user_context nao foi fornecido. Em producao, passe user_context por request ou use user_loader que "
        "retorna contexto. Defina VENDRASK_REQUIRE_USER_CONTEXT=1 ou require_user_context_when_filtered=True "
        "para exigir contexto quando ha filtros.";
    const AgentFilterMap filters{{"knowledge", models::AccessFilter{.allowed_roles = {"staff"}}}};
    // The two optionals tell "not set" from "set to a false value". An empty option leaves the
    // decision to the environment variable, while false overrides it.
    struct Case {
        const char* label;
        std::optional<std::string> env_value;
        std::optional<bool> option;
        bool with_filters;
        bool with_filtered_tools;
        bool with_conditional_prompts;
        bool expect_error;
    };
    // The variable is compared without surrounding blanks and without regard to case, so "  Yes  "
    // turns the gate on, but "on" is not an accepted word. Filtered tools count as filters just as
    // agent filters do. Conditional prompts do not, so that case builds even with the gate active.
    const std::vector<Case> cases = {
        {"env Yes with blanks", "  Yes  ", std::nullopt, true, false, false, true},
        {"env on", "on", std::nullopt, true, false, false, false},
        {"env unset", std::nullopt, std::nullopt, true, false, false, false},
        {"option false wins over env", "1", false, true, false, false, false},
        {"option true", std::nullopt, true, true, false, false, true},
        {"filtered tools alone", "true", std::nullopt, false, true, false, true},
        {"conditional prompts alone", "true", std::nullopt, false, false, true, false},
        {"no filters at all", "true", std::nullopt, false, false, false, false},
    };
    for (const auto& c : cases) {
        // The variable is set or cleared for each case, because a value left by an earlier case
        // would otherwise decide the next one: "env unset" follows directly after "on".
        if (c.env_value) env.set("VENDRASK_REQUIRE_USER_CONTEXT", *c.env_value);
        else env.unset("VENDRASK_REQUIRE_USER_CONTEXT");
        StandardNetworkOptions options;
        options.require_user_context_when_filtered = c.option;
        if (c.with_filters) options.agent_filters = filters;
        if (c.with_filtered_tools) options.filtered_tools = FilteredToolMap{{"answer", {models::FilteredTool{.tool = tool("x")}}}};
        if (c.with_conditional_prompts)
            options.conditional_prompts = ConditionalPromptMap{{"answer", {models::FilteredPromptSection{.content = "x"}}}};
        if (c.expect_error) {
            try {
                build(options);
                // ADD_FAILURE records the problem and lets the remaining cases run, where FAIL
                // would leave the test.
                ADD_FAILURE() << c.label << ": no error";
            } catch (const core::ValueError& e) {
                EXPECT_EQ(e.what(), message) << c.label;
            }
        } else {
            EXPECT_NO_THROW(build(options)) << c.label;
        }
    }
    // A user context satisfies the gate; a user loader does not.
    env.set("VENDRASK_REQUIRE_USER_CONTEXT", "1");
    // The role also satisfies the filter, but the gate is about a context being given at all.
    StandardNetworkOptions with_user;
    with_user.agent_filters = filters;
    with_user.user_context = models::UserContext{.user_id = "u1", .roles = {"staff"}};
    EXPECT_NO_THROW(build(with_user));
    StandardNetworkOptions with_loader;
    with_loader.agent_filters = filters;
    // A loader is only a way to obtain a user later, so with the gate on the build still lacks the
    // context it demands.
    with_loader.user_loader = [](const Json&) { return std::optional<models::UserContext>(); };
    EXPECT_THROW(build(with_loader), core::ValueError);
}

// No filter is passed as an option, so the access file alone must trigger the gate. Its single
// rule concerns scheduling, which this build does not include, and it counts nevertheless.
TEST_F(NetworkTest, AnAccessFileWithOnlyToolAccessCountsAsFilters) {
    write("acme", "access_config.yaml", "tool_access:\n  scheduling:\n    cancel_appointment:\n      denied_roles: [guest]\n");
    StandardNetworkOptions options;
    options.require_user_context_when_filtered = true;
    EXPECT_THROW(build(options), core::ValueError);
}

// The gate reports exactly when the triage agent gets no scope guardrail, whatever key
// the client used for its scope.
TEST_F(NetworkTest, GuardrailsGateAgreesWithTheTriageAgentsGuardrails) {
    // Unlike the user context gate, this one does not throw. It logs an error and the network is
    // still built, so the cases compare log messages.
    const std::string message =
        "VENDRASK_REQUIRE_GUARDRAILS ativo: guardrails_config.yaml nao encontrado ou sem escopo para Triage "
        "(agent_scopes.triage_agent.about). Configure guardrails para producao.";
    struct Case {
        const char* label;
        std::optional<std::string> file;   // none: no guardrails file
        bool guarded;
    };
    // The scope is found under the role key triage_agent or the display name "Triage Agent". Near
    // matches such as Triage or triage_scope do not count, and an about text of blanks equals
    // none. The case with two keys shows that a filled Triage entry does not stand in for a blank
    // triage_agent one.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"scope key", "agent_scopes:\n  triage_agent:\n    about: Atendimento da loja\n", true},
        {"display name", "agent_scopes:\n  Triage Agent:\n    about: Atendimento da loja\n", true},
        {"blank about", "agent_scopes:\n  triage_agent:\n    about: \"   \"\n", false},
        {"short key", "agent_scopes:\n  Triage:\n    about: Atendimento da loja\n", false},
        {"other key with triage", "agent_scopes:\n  triage_scope:\n    about: Atendimento da loja\n", false},
        {"short key beside a blank scope",
         "agent_scopes:\n  Triage:\n    about: Atendimento da loja\n  triage_agent:\n    about: \"   \"\n", false},
        {"no scopes", "agent_scopes: {}\n", false},
    };
    StandardNetworkOptions gate_on;
    gate_on.require_guardrails_config = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case's file has to go, or "no file" cases would read it. Removing a file
        // that does not exist is not an error here, so the first case passes too.
        std::filesystem::remove(root() / "acme" / "guardrails_config.yaml");
        if (c.file) write("acme", "guardrails_config.yaml", *c.file);
        // A new capture for each case keeps earlier messages out of the comparison.
        testing::LogCapture logs;
        auto network = build(gate_on);
        // Both results are checked against the same flag: the guardrails the triage agent really
        // received, and the log. That way the gate cannot drift from what the agent builder
        // accepts as a scope.
        EXPECT_EQ(!network->triage->input_guardrails.empty(), c.guarded);
        EXPECT_EQ(logs.messages("vendrask.network", core::logging::ERROR),
                  c.guarded ? std::vector<std::string>{} : std::vector<std::string>{message});
    }
}

TEST_F(NetworkTest, GuardrailsGateIsOffByDefaultAndTheEnvironmentTurnsItOn) {
    // The file exists but gives triage no scope, so each build below would be reported if the gate
    // were on.
    write("acme", "guardrails_config.yaml", "agent_scopes: {}\n");
    // One capture spans all three builds, so the expected counts add up: none with the gate off,
    // one after the variable is set, and still one after the last build.
    testing::LogCapture logs;
    build();
    EXPECT_TRUE(logs.messages("vendrask.network", core::logging::ERROR).empty());
    env.set("VENDRASK_REQUIRE_GUARDRAILS", "yes");
    build();
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::ERROR).size(), 1u);
    StandardNetworkOptions gate_off;
    // The variable is still "yes" at this point, so the unchanged count shows that an explicit
    // false overrides it.
    gate_off.require_guardrails_config = false;
    build(gate_off);
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::ERROR).size(), 1u);
}

TEST_F(NetworkTest, MissingRoutingRulesWithoutFlowAreWarned) {
    const std::string warning =
        "triage_config.yaml has no routing_rules and Flow Agent is disabled (include_flow=False) — priority "
        "between remaining handoff targets is non-deterministic. Add routing_rules.priority_order, "
        "routing_rules.default_agent or routing_rules.deterministic_agents for predictable routing.";
    StandardNetworkOptions no_flow;
    no_flow.include_flow = false;
    {
        // The inner blocks end each capture before the next build, so the second check starts from
        // an empty log.
        testing::LogCapture logs;
        build(no_flow);
        EXPECT_EQ(logs.messages("vendrask.network", core::logging::WARNING), std::vector<std::string>{warning});
    }
    // A default agent alone is enough to silence the warning; the other routing settings it
    // suggests are alternatives.
    write("acme", "triage_config.yaml", "routing_rules:\n  default_agent: Knowledge Agent\n");
    {
        testing::LogCapture logs;
        build(no_flow);
        EXPECT_TRUE(logs.messages("vendrask.network", core::logging::WARNING).empty());
    }
}

TEST_F(NetworkTest, TriageTextsFromTheFileApplyOnlyWhereTheOptionIsNone) {
    // The three texts are joined with blank lines between them, prefix first, which is why the
    // expected start is "PREFIXO", two line breaks and then the prompt.
    write("acme", "triage_config.yaml",
          "custom_prompt: Instruções do arquivo.\ncustom_prompt_prefix: PREFIXO\ncustom_prompt_suffix: SUFIXO\n");
    auto from_file = build();
    EXPECT_THAT(from_file->triage->instructions_text(), ::testing::StartsWith("PREFIXO\n\nInstruções do arquivo."));
    EXPECT_THAT(from_file->triage->instructions_text(), HasSubstr("\n\nSUFIXO"));

    StandardNetworkOptions options;
    options.triage_custom_prompt_prefix = "";          // explicit empty text wins
    // The file's prompt gives way to this text. The suffix option is left unset, so SUFIXO is
    // still taken from the file.
    options.triage_custom_instructions = "Minhas instruções.";
    auto explicit_network = build(options);
    // The prompt starts directly with the instructions, so an empty prefix adds no leading blank
    // lines either.
    EXPECT_THAT(explicit_network->triage->instructions_text(), ::testing::StartsWith("Minhas instruções."));
    EXPECT_THAT(explicit_network->triage->instructions_text(), HasSubstr("\n\nSUFIXO"));
}

// A parallel client is a hard error, because this factory would build a different kind of network
// from the one declared. A type it does not recognise only causes a warning, as the next test
// shows.
TEST_F(NetworkTest, AParallelClientIsRefusedByTheStandardFactory) {
    write("demo", "multiagent_config.yaml",
          "network_type: parallel\nagents:\n  a:\n    output_schema: client_resources.S\nfanout: [a]\n");
    StandardNetworkOptions options;
    options.client = "demo";
    try {
        build(options);
        FAIL() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "multiagent_config.yaml declares network_type='parallel' for client='demo'; "
                  "create_standard_network builds the sequential triage pipeline. Call create_parallel_network "
                  "instead (or set network_type='sequential' to use this factory).");
    }
    // No agent was built: the ticket store was not pointed at the client's file.
    EXPECT_NE(agents::feedback::storage::_get_storage_path(), root() / "demo" / "tickets.json");
}

TEST_F(NetworkTest, AnUnknownNetworkTypeIsWarnedAndBuildsTheSequentialNetwork) {
    struct Case {
        const char* label;
        std::optional<std::string> file;
        bool warned;
    };
    // A missing file means the sequential network without a warning. A misspelling and an
    // unsupported kind are treated alike.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"sequential", "network_type: sequential\n", false},
        {"misspelt", "network_type: paralel\n", true},
        {"other kind", "network_type: ensemble\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(root() / "acme" / "multiagent_config.yaml");
        if (c.file) write("acme", "multiagent_config.yaml", *c.file);
        testing::LogCapture logs;
        auto network = build();
        // The build goes on with the usual triage agent whether or not the type was recognised.
        EXPECT_TRUE(network->triage);
        const auto warnings = logs.messages("vendrask.network", core::logging::WARNING);
        if (!c.warned) {
            EXPECT_TRUE(warnings.empty());
            // The checks after this read the first warning, which these cases do not have.
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], HasSubstr((root() / "acme" / "multiagent_config.yaml").string()));
        // The value is cut out of the file text: "network_type: " has 14 characters, and 15 is
        // that prefix plus the final line break. For "paralel" the text has 22 characters, which
        // leaves 7. A new case must keep this one-line form.
        EXPECT_THAT(warnings[0], HasSubstr("network_type='" + c.file->substr(14, c.file->size() - 15) + "'"));
    }
}

TEST_F(NetworkTest, UnsupportedCustomToolKeysAreWarnedAndIgnored) {
    StandardNetworkOptions options;
    // The two keys fail for different reasons: farewell is a real role that takes no tools, and
    // "Flow" differs from the valid key flow only by its capital letter.
    options.custom_tools = CustomToolsMap{{"farewell", {tool("adeus_tool")}}, {"Flow", {tool("flow_tool")}}};
    testing::LogCapture logs;
    auto network = build(options);
    const auto warnings = logs.records("vendrask.network", core::logging::WARNING);
    // Both keys are reported in a single warning. They appear in character order, with the capital
    // F first, and not in the order given above.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "create_standard_network: custom_tools has unsupported agent key(s) ['Flow', 'farewell'] — those "
              "tools are ignored. Valid keys: ['answer', 'confirmation', 'escalation', 'feedback', 'flow', "
              "'interview', 'knowledge', 'onboarding', 'scheduling', 'triage', 'usage']. Note: 'farewell' is "
              "intentionally tool-less (issue #228) and cannot receive custom_tools.");
    // Being ignored means that no agent receives the tools. In particular, flow_tool must not
    // reach the flow agent through its nearly matching key.
    for (const auto& a : network->get_all_agents()) {
        for (const auto& t : a->tools) EXPECT_TRUE(t->name != "adeus_tool" && t->name != "flow_tool") << a->name;
    }
}

TEST_F(NetworkTest, AnUnsafeClientKeyIsRefused) {
    // The client key names a folder below the templates root, so it has to be one plain name. A
    // key with ".." would step out of the root, and joining an absolute path such as "/abs" would
    // replace it. "a/b" stays below the root but is refused as well.
    for (const std::string client : {"../outro", "a/b", "..", "/abs"}) {
        StandardNetworkOptions options;
        options.client = client;
        EXPECT_THROW(build(options), core::ValueError) << client;
    }
}

}  // namespace
}  // namespace vendrask::network
