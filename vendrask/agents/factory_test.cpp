// The common builder and the role factories built on it.
#include "vendrask/agents/factory.hpp"

#include "agents/handoff.hpp"
#include "agents/runner.hpp"
#include "vendrask/agents/answer.hpp"
#include "vendrask/agents/confirmation.hpp"
#include "vendrask/agents/escalation.hpp"
#include "vendrask/agents/farewell.hpp"
#include "vendrask/agents/flow.hpp"
#include "vendrask/agents/interview.hpp"
#include "vendrask/agents/knowledge.hpp"
#include "vendrask/agents/onboarding.hpp"
#include "vendrask/agents/scheduling.hpp"
#include "vendrask/agents/triage.hpp"
#include "vendrask/agents/usage.hpp"
#include "vendrask/prompts.hpp"
#include "vendrask/prompts/onboarding.hpp"
#include "vendrask/prompts/usage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::agents {
namespace {

using core::Json;
using factory::_build_agent;
using factory::SINGLE_REPLY_SUFFIX;

// Makes a tool whose callback returns a fixed "ok". No test here runs an agent that holds one, so
// only its name and its pointer matter.
std::shared_ptr<runtime::Tool> tool(const std::string& name) {
    return runtime::function_tool(name, "A tool.", {}, [](runtime::RunContextWrapper&, const Json&) {
        return std::string("ok");
    });
}

// Makes a guardrail that returns a default-constructed output; the tests look only at its name and
// at how many the agent holds.
guardrails::GuardrailCallable guardrail(const std::string& name) {
    return runtime::input_guardrail(name, [](runtime::RunContextWrapper&, const runtime::Agent&, const runtime::Input&) {
        return runtime::GuardrailFunctionOutput{};
    });
}

// A model that records its requests and answers from a script.
class ScriptedModel : public runtime::Model {
public:
    // Kept in call order, so index 0 is the first turn of a run.
    std::vector<runtime::ModelRequest> requests;
    // Taken from the front, one for each call. A test must queue at least as many replies as the
    // run makes requests, because front() on an empty deque is undefined.
    std::deque<runtime::ModelResponse> replies;

    // Records the request before taking a reply and awaits nothing itself, so it finishes as soon
    // as the runtime resumes it.
    boost::asio::awaitable<runtime::ModelResponse> get_response(runtime::ModelRequest request) override {
        requests.push_back(std::move(request));
        // Copied out first: pop_front destroys the element that front() refers to.
        runtime::ModelResponse reply = replies.front();
        replies.pop_front();
        co_return reply;
    }
};

// ---- _build_agent --------------------------------------------------------------

TEST(BuildAgent, InstructionsAreTextThenStyleThenSingleReplyRule) {
    // The options not named keep their defaults, here an empty style and single_reply false, so
    // nothing is added to "Base.". The exact matches in these tests also rely on the instruction
    // step leaving the text unchanged.
    auto plain = _build_agent({.name = "A", .instructions = "Base."});
    EXPECT_EQ(plain->instructions_text(), "Base.");

    // The blank line in the result comes from the style string itself; the builder puts no
    // separator between the two texts.
    auto styled = _build_agent({.name = "A", .instructions = "Base.", .style_instructions = "\n\nTom: formal."});
    EXPECT_EQ(styled->instructions_text(), "Base.\n\nTom: formal.");

    // All three parts at once: "Base.", then "\nEstilo.", then the suffix, which has to come last.
    auto single = _build_agent(
        {.name = "A", .instructions = "Base.", .style_instructions = "\nEstilo.", .single_reply = true});
    EXPECT_EQ(single->instructions_text(), "Base.\nEstilo." + std::string(SINGLE_REPLY_SUFFIX));
    // The comparison above would hold for any wording of the constant, so this one checks that the
    // rule really names the agent to return to.
    EXPECT_NE(single->instructions_text().find("triage_agent"), std::string::npos);
}

TEST(BuildAgent, AbsentListsBecomeEmptyOwnedLists) {
    auto agent = _build_agent({.name = "A", .instructions = "x", .handoff_description = "desc"});
    EXPECT_EQ(agent->name, "A");
    // Compared with an engaged optional, so a description that was never set fails instead of
    // passing as empty text.
    EXPECT_EQ(agent->handoff_description, std::optional<std::string>("desc"));
    EXPECT_TRUE(agent->handoffs.empty());
    EXPECT_TRUE(agent->tools.empty());
    EXPECT_TRUE(agent->input_guardrails.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(agent->model));
    // The builder never sets output_type; this pins the null that a new runtime agent starts with.
    EXPECT_EQ(agent->output_type, nullptr);
}

TEST(BuildAgent, GivenListsAreTheAgentsOwnToChange) {
    // A name alone is enough to build an agent; the other options may all stay at their defaults.
    auto other = _build_agent({.name = "Other"});
    // Both lists are passed below as lvalues, so the options receive copies and these originals
    // remain for the comparisons at the end.
    factory::ToolList tools{tool("t1")};
    factory::AgentList handoffs{other};
    auto agent = _build_agent({.name = "A",
                               .handoffs = handoffs,
                               .tools = tools,
                               .guardrails = factory::GuardrailList{guardrail("scope")}});
    // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it
    // is empty.
    ASSERT_EQ(agent->tools.size(), 1u);
    // Pointer equality: the list is a copy, but the tool in it is the same shared object.
    EXPECT_EQ(agent->tools[0], tools[0]);
    EXPECT_EQ(agent->handoffs[0], other);
    ASSERT_EQ(agent->input_guardrails.size(), 1u);
    EXPECT_EQ(agent->input_guardrails[0].get_name(), "scope");

    // Changes both of the agent's lists, to two tools and no handoffs. The caller's lists must
    // still hold one entry each, which fails if the agent shares storage with them.
    agent->tools.push_back(tool("t2"));
    agent->handoffs.clear();
    EXPECT_EQ(tools.size(), 1u);
    EXPECT_EQ(handoffs.size(), 1u);
    agent->append_instructions("\nmais");
}

TEST(BuildAgent, ModelIsPassedAsGiven) {
    auto object = std::make_shared<ScriptedModel>();
    // The cast to the base pointer selects the variant alternative outright; the checks below look
    // for exactly shared_ptr<runtime::Model>, not for the derived type.
    auto by_object = _build_agent({.name = "A", .model = std::shared_ptr<runtime::Model>(object)});
    // Ends the test here if another alternative is held, since std::get on the next line would
    // throw.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<runtime::Model>>(by_object->model));
    EXPECT_EQ(std::get<std::shared_ptr<runtime::Model>>(by_object->model), object);

    auto by_name = _build_agent({.name = "A", .model = std::string("gpt-4o-mini")});
    EXPECT_EQ(std::get<std::string>(by_name->model), "gpt-4o-mini");

    // An empty name would be sent to the provider as is and fail at run time.
    auto empty_name = _build_agent({.name = "A", .model = std::string()});
    // An empty name ends in the same state as no model at all.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty_name->model));
}

// ---- the six roles, from default and from custom instructions -------------------

struct RoleCase {
    // Used as the last part of the test's name, so it must be unique among the cases and made of
    // letters, digits and underscores.
    const char* label;
    // A function, not a finished agent, so that the agent is built while the test runs and not
    // while the suite is being registered.
    std::function<std::shared_ptr<runtime::Agent>()> build_default;
    // Hands its string on as custom_instructions. An empty string therefore arrives as a present
    // but empty option, which is a different case from build_default.
    std::function<std::shared_ptr<runtime::Agent>(std::string custom)> build_custom;
    const char* name;
    // A view of one of the roles' constants, which live as long as the program, so copying a case
    // leaves it valid.
    std::string_view handoff_description;
    // Called inside the test as well, so the expected prompt is produced under the same conditions
    // as the agent's.
    std::function<std::string()> default_instructions;
};

class RoleFactories : public ::testing::TestWithParam<RoleCase> {};

// Calls each factory with its options wholly defaulted, so the name checked comes from the options
// record, such as "Farewell Agent" in FarewellAgentOptions. Lists and model must come out empty
// too: these six roles add nothing of their own.
TEST_P(RoleFactories, NoArgumentsGiveTheRoleAgentWithItsPrompt) {
    const auto& c = GetParam();
    auto agent = c.build_default();
    EXPECT_EQ(agent->name, c.name);
    EXPECT_EQ(agent->handoff_description, std::optional<std::string>(std::string(c.handoff_description)));
    EXPECT_EQ(agent->instructions_text(), c.default_instructions());
    EXPECT_TRUE(agent->tools.empty());
    EXPECT_TRUE(agent->handoffs.empty());
    EXPECT_TRUE(agent->input_guardrails.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(agent->model));
}

// Covers both sides of the choice each factory makes. Non-empty text must arrive alone, with no
// part of the role prompt around it; a present but empty string must fall back to the default
// prompt.
TEST_P(RoleFactories, CustomInstructionsReplaceThePrompt) {
    const auto& c = GetParam();
    EXPECT_EQ(c.build_custom("Instruções próprias do cliente.")->instructions_text(), "Instruções próprias do cliente.");
    // Empty custom instructions count as absent.
    EXPECT_EQ(c.build_custom("")->instructions_text(), c.default_instructions());
}

// Six cases by two tests give twelve runs, named like
// AllRoles/RoleFactories.CustomInstructionsReplaceThePrompt/triage. The expected triage prompt
// takes "" because no keywords are given to the factory there.
INSTANTIATE_TEST_SUITE_P(
    AllRoles, RoleFactories,
    ::testing::Values(
        RoleCase{"triage", [] { return triage::create_triage_agent(); },
                 [](std::string c) { return triage::create_triage_agent({.custom_instructions = c}); }, "Triage Agent",
                 triage::TRIAGE_HANDOFF_DESCRIPTION, [] { return prompts::get_triage_prompt(""); }},
        RoleCase{"onboarding", [] { return onboarding::create_onboarding_agent(); },
                 [](std::string c) { return onboarding::create_onboarding_agent({.custom_instructions = c}); },
                 "Onboarding Agent", onboarding::ONBOARDING_HANDOFF_DESCRIPTION,
                 [] { return prompts::onboarding::get_onboarding_prompt(); }},
        RoleCase{"flow", [] { return flow::create_flow_agent(); },
                 [](std::string c) { return flow::create_flow_agent({.custom_instructions = c}); }, "Flow Agent",
                 flow::FLOW_HANDOFF_DESCRIPTION, [] { return prompts::get_flow_prompt(); }},
        RoleCase{"interview", [] { return interview::create_interview_agent(); },
                 [](std::string c) { return interview::create_interview_agent({.custom_instructions = c}); },
                 "Interview Agent", interview::INTERVIEW_HANDOFF_DESCRIPTION,
                 [] { return prompts::get_interview_prompt(); }},
        RoleCase{"farewell", [] { return farewell::create_farewell_agent(); },
                 [](std::string c) { return farewell::create_farewell_agent({.custom_instructions = c}); },
                 "Farewell Agent", farewell::FAREWELL_HANDOFF_DESCRIPTION,
                 [] { return prompts::get_farewell_prompt(); }},
        RoleCase{"usage", [] { return usage::create_usage_agent(); },
                 [](std::string c) { return usage::create_usage_agent({.custom_instructions = c}); }, "Usage Agent",
                 usage::USAGE_HANDOFF_DESCRIPTION, [] { return std::string(usage::DEFAULT_USAGE_INSTRUCTIONS); }}),
    [](const auto& info) { return std::string(info.param.label); });

// The texts are spelled out again on purpose: the parameterised tests compare an agent with the
// constant itself, so they would still pass if its wording changed. Here a single altered accent
// fails.
TEST(RoleFactories, HandoffDescriptionsAreExact) {
    EXPECT_EQ(triage::TRIAGE_HANDOFF_DESCRIPTION,
              "Agente de triagem que encaminha a solicitacao do cliente para o agente apropriado.");
    EXPECT_EQ(onboarding::ONBOARDING_HANDOFF_DESCRIPTION,
              "Agente de onboarding responsável por acolher usuários não encontrados no cadastro e orientar o "
              "registro inicial.");
    EXPECT_EQ(flow::FLOW_HANDOFF_DESCRIPTION,
              "Agente que apresenta os topicos disponiveis quando a intencao do usuario nao esta clara.");
    EXPECT_EQ(farewell::FAREWELL_HANDOFF_DESCRIPTION,
              "Agente especializado em encerrar a conversa de forma cordial quando o usuário se despede. Não "
              "realiza outras ações.");
    EXPECT_EQ(usage::USAGE_HANDOFF_DESCRIPTION, "Agente de uso que responde perguntas sobre como usar o sistema.");
    // A line break and eight blanks on either side: 107 characters (code points).
    const std::string_view interview_text = interview::INTERVIEW_HANDOFF_DESCRIPTION;
    // One line break and eight blanks make the nine characters compared at each end.
    EXPECT_EQ(interview_text.substr(0, 9), "\n        ");
    EXPECT_EQ(interview_text.substr(interview_text.size() - 9), "\n        ");
    // size() counts bytes, so the text must be 110 bytes long; taking off the three extra bytes
    // leaves 107 code points.
    EXPECT_EQ(interview_text.size() - 3, 107u);   // ú, ç and õ take two bytes each
    // A count in bytes, including the closing line break that the usage test further down also
    // checks.
    EXPECT_EQ(usage::DEFAULT_USAGE_INSTRUCTIONS.size(), 188u);
}

TEST(RoleFactories, SettingsReachTheAgent) {
    auto model = std::make_shared<ScriptedModel>();
    auto target = farewell::create_farewell_agent();
    // Designated initialisers must follow the order in which the members are declared, so
    // reordering FlowAgentOptions stops this call from compiling.
    auto agent = flow::create_flow_agent({.handoffs = factory::AgentList{target},
                                          .tools = factory::ToolList{tool("t")},
                                          .guardrails = factory::GuardrailList{guardrail("g")},
                                          .name = "Fluxo",
                                          .custom_instructions = "C",
                                          .style_instructions = "\nS",
                                          .single_reply = true,
                                          .model = std::shared_ptr<runtime::Model>(model)});
    EXPECT_EQ(agent->name, "Fluxo");
    // "C" stands in for the whole flow prompt; style and suffix are still appended to custom text.
    EXPECT_EQ(agent->instructions_text(), "C\nS" + std::string(SINGLE_REPLY_SUFFIX));
    // Vector equality compares the shared pointers, so the handoff must be the very agent given,
    // not an equal copy.
    EXPECT_EQ(agent->handoffs, factory::AgentList{target});
    ASSERT_EQ(agent->tools.size(), 1u);
    EXPECT_EQ(agent->tools[0]->name, "t");
    EXPECT_EQ(agent->input_guardrails.size(), 1u);
    EXPECT_EQ(std::get<std::shared_ptr<runtime::Model>>(agent->model), model);

    // Roles without single-reply mode still take a style.
    auto styled_triage = triage::create_triage_agent({.custom_instructions = "T", .style_instructions = "\nS"});
    // The style is appended to the custom text with its own line break, and no suffix follows.
    EXPECT_EQ(styled_triage->instructions_text(), "T\nS");
    auto styled_farewell = farewell::create_farewell_agent({.custom_instructions = "F", .style_instructions = "\nS"});
    EXPECT_EQ(styled_farewell->instructions_text(), "F\nS");
    EXPECT_TRUE(styled_farewell->tools.empty());
}

// ---- the nine specialists take the shared settings alike ---------------------------

// Gives a specialist's options record the settings every specialist takes.
struct SharedSettings {
    // Kept in the record so that the test can compare the agent's handoff with this same pointer
    // after the build.
    std::shared_ptr<runtime::Agent> target = farewell::create_farewell_agent();
    // Held by its concrete type and cast to the base pointer when it is put into the options.
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();

    // A template because the options records are separate types that only share member names. A
    // record lacking any of the eight members fails to compile, which is why FarewellAgentOptions,
    // without tools and single_reply, cannot be used here. The record is taken by value, changed
    // and returned, so role-specific members keep what the caller set.
    template <class Options>
    Options operator()(Options o) const {
        o.handoffs = factory::AgentList{target};
        // A new tool on every call, so the test can identify it only by name, unlike the handoff
        // and the model.
        o.tools = factory::ToolList{tool("t")};
        o.guardrails = factory::GuardrailList{guardrail("g")};
        o.name = "Especialista";
        o.custom_instructions = "C";
        o.style_instructions = "\nS";
        o.single_reply = true;
        o.model = std::shared_ptr<runtime::Model>(model);
        return o;
    }
};

struct SpecialistCase {
    const char* label;
    // Receives the settings from the test instead of making its own, so the test still holds the
    // target and model to compare with.
    std::function<std::shared_ptr<runtime::Agent>(const SharedSettings&)> build;
    std::string_view handoff_description;
    // Compared as a sequence, so the order counts as well as the names.
    std::vector<std::string> tool_names;   // the given tool, then the role's own
};

class SpecialistFactories : public ::testing::TestWithParam<SpecialistCase> {};

// One body for all nine specialists, each built with the same settings. Only the handoff
// description and the tool names differ from case to case; a role that drops or alters a shared
// setting fails under its own label.
TEST_P(SpecialistFactories, SharedSettingsReachTheAgent) {
    const auto& c = GetParam();
    // Lives until the end of the test, because its target and model are compared with the agent's
    // after the build.
    const SharedSettings settings;
    auto agent = c.build(settings);
    EXPECT_EQ(agent->name, "Especialista");
    EXPECT_EQ(agent->handoff_description, std::optional<std::string>(std::string(c.handoff_description)));
    EXPECT_EQ(agent->instructions_text(), "C\nS" + std::string(SINGLE_REPLY_SUFFIX));
    EXPECT_EQ(agent->handoffs, factory::AgentList{settings.target});
    // Names are gathered because a role creates its own tools internally and the test has no
    // pointer to them. For escalation the result must be "t", then "registrar_escalacao": a
    // missing, extra or reordered tool fails.
    std::vector<std::string> tool_names;
    for (const auto& t : agent->tools) tool_names.push_back(t->name);
    EXPECT_EQ(tool_names, c.tool_names);
    ASSERT_EQ(agent->input_guardrails.size(), 1u);
    EXPECT_EQ(agent->input_guardrails[0].get_name(), "g");
    EXPECT_EQ(std::get<std::shared_ptr<runtime::Model>>(agent->model), settings.model);
}

// Each builder starts from a default options record and lets the settings overwrite the shared
// members, so the role's own options stay at their defaults. The tool lists hold for that state:
// only escalation and knowledge add a tool to the given "t".
INSTANTIATE_TEST_SUITE_P(
    AllSpecialists, SpecialistFactories,
    ::testing::Values(
        SpecialistCase{"answer", [](const SharedSettings& s) { return answer::create_answer_agent(s(answer::AnswerAgentOptions{})); },
                       answer::ANSWER_HANDOFF_DESCRIPTION, {"t"}},
        SpecialistCase{"confirmation",
                       [](const SharedSettings& s) {
                           return confirmation::create_confirmation_agent(s(confirmation::ConfirmationAgentOptions{}));
                       },
                       confirmation::CONFIRMATION_HANDOFF_DESCRIPTION, {"t"}},
        SpecialistCase{"flow", [](const SharedSettings& s) { return flow::create_flow_agent(s(flow::FlowAgentOptions{})); },
                       flow::FLOW_HANDOFF_DESCRIPTION, {"t"}},
        SpecialistCase{"interview",
                       [](const SharedSettings& s) {
                           return interview::create_interview_agent(s(interview::InterviewAgentOptions{}));
                       },
                       interview::INTERVIEW_HANDOFF_DESCRIPTION, {"t"}},
        SpecialistCase{"onboarding",
                       [](const SharedSettings& s) {
                           return onboarding::create_onboarding_agent(s(onboarding::OnboardingAgentOptions{}));
                       },
                       onboarding::ONBOARDING_HANDOFF_DESCRIPTION, {"t"}},
        SpecialistCase{"usage", [](const SharedSettings& s) { return usage::create_usage_agent(s(usage::UsageAgentOptions{})); },
                       usage::USAGE_HANDOFF_DESCRIPTION, {"t"}},
        SpecialistCase{"escalation",
                       [](const SharedSettings& s) {
                           // The escalations file is only named here: nothing is written while building.
                           auto options = s(escalation::EscalationAgentOptions{});
                           // Set after the shared settings, which do not cover this member because
                           // it belongs to escalation alone.
                           options.storage_path = std::filesystem::path("escalations.jsonl");
                           return escalation::create_escalation_agent(std::move(options));
                       },
                       escalation::ESCALATION_HANDOFF_DESCRIPTION, {"t", "registrar_escalacao"}},
        SpecialistCase{"knowledge",
                       [](const SharedSettings& s) {
                           return knowledge::create_knowledge_agent(s(knowledge::KnowledgeAgentOptions{}));
                       },
                       knowledge::KNOWLEDGE_HANDOFF_DESCRIPTION, {"t", "go_to_rag"}},
        SpecialistCase{"scheduling",
                       [](const SharedSettings& s) {
                           return scheduling::create_scheduling_agent(s(scheduling::SchedulingAgentOptions{}));
                       },
                       scheduling::SCHEDULING_HANDOFF_DESCRIPTION, {"t"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- role texts -----------------------------------------------------------------

struct TriageCase {
    const char* label;
    // Held as a whole record, so a case can set any mix of options and leave the rest absent.
    triage::TriageAgentOptions options;
    // Evaluated in the test, so the cases that call get_triage_prompt do so only when they run.
    std::function<std::string()> expected;
};

class TriageInstructions : public ::testing::TestWithParam<TriageCase> {};

// GetParam() gives a const reference, so the factory works on a copy of the options and the stored
// case stays unchanged.
TEST_P(TriageInstructions, PrefixAndSuffixWrapTheBaseText) {
    EXPECT_EQ(triage::create_triage_agent(GetParam().options)->instructions_text(), GetParam().expected());
}

// A blank line joins each part that is there: "P", "C" and "S" give "P\n\nC\n\nS". The case with
// empty strings shows that a present but empty prefix or suffix brings no stray blank line. The
// last case shows that the prefix also goes before the generated prompt, not only before custom
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriageInstructions,
    ::testing::Values(
        TriageCase{"custom_prefix_suffix",
                   {.custom_instructions = "C", .custom_prompt_prefix = "P", .custom_prompt_suffix = "S"},
                   [] { return std::string("P\n\nC\n\nS"); }},
        TriageCase{"prefix_only", {.custom_instructions = "C", .custom_prompt_prefix = "P"},
                   [] { return std::string("P\n\nC"); }},
        TriageCase{"suffix_only", {.custom_instructions = "C", .custom_prompt_suffix = "S"},
                   [] { return std::string("C\n\nS"); }},
        TriageCase{"empty_prefix_and_suffix_add_nothing",
                   {.custom_instructions = "C", .custom_prompt_prefix = "", .custom_prompt_suffix = ""},
                   [] { return std::string("C"); }},
        TriageCase{"keywords_reach_the_prompt", {.keywords_text = "- Answer Agent: preço"},
                   [] { return prompts::get_triage_prompt("- Answer Agent: preço"); }},
        TriageCase{"prompt_with_prefix", {.keywords_text = "k", .custom_prompt_prefix = "Regra 1"},
                   [] { return "Regra 1\n\n" + prompts::get_triage_prompt("k"); }}),
    [](const auto& info) { return std::string(info.param.label); });

// The base text is picked first, from custom text, a generated prompt or the fixed default; the
// YAML text is then added to whichever was picked, after a blank line.
TEST(UsageInstructions, DefaultPromptOrCustomThenYaml) {
    using usage::create_usage_agent;
    // Copied into a string because it is joined with + below.
    const std::string def(usage::DEFAULT_USAGE_INSTRUCTIONS);
    // The default already ends in a line break, as the next check shows, so three line breaks
    // stand before "Y": the joining step does not trim the base.
    EXPECT_EQ(create_usage_agent({.yaml_instructions = "Y"})->instructions_text(), def + "\n\nY");
    EXPECT_EQ(def.back(), '\n');

    // One role text is enough to switch from the fixed default to the generated prompt.
    EXPECT_EQ(create_usage_agent({.faq_text = "F"})->instructions_text(),
              prompts::usage::get_usage_prompt({.faq_text = "F"}));
    // Each of the five role texts has its own value, so two that were swapped on the way would
    // show. Note the change of name: usage_description arrives as description.
    EXPECT_EQ(create_usage_agent({.usage_description = "D", .contact_channels_text = "C", .faq_text = "F",
                                  .how_to_order = "H", .system_context = "S", .yaml_instructions = "Y"})
                  ->instructions_text(),
              prompts::usage::get_usage_prompt({.description = "D", .contact_channels_text = "C", .faq_text = "F",
                                                .how_to_order = "H", .system_context = "S"}) +
                  "\n\nY");
    // Custom text wins over the description and the FAQ, which leave no trace, but the YAML text
    // is still appended.
    EXPECT_EQ(create_usage_agent({.custom_instructions = "C", .usage_description = "D", .faq_text = "F",
                                  .yaml_instructions = "Y"})
                  ->instructions_text(),
              "C\n\nY");
}

// The expected text comes from calling the prompt function directly with the same values. This
// checks that the options are passed on to the right members, not how the prompts are worded.
TEST(RoleTexts, ReachTheirPromptFunctions) {
    EXPECT_EQ(flow::create_flow_agent({.flow_template = "1. Vendas", .flow_keywords = "comprar"})->instructions_text(),
              prompts::get_flow_prompt({.flow_template = "1. Vendas", .flow_keywords = "comprar"}));
    EXPECT_EQ(interview::create_interview_agent({.interview_template = "T", .interview_questions = "Q"})
                  ->instructions_text(),
              prompts::get_interview_prompt({.interview_template = "T", .interview_questions = "Q"}));
    EXPECT_EQ(farewell::create_farewell_agent({.custom_message = "Tchau!"})->instructions_text(),
              prompts::get_farewell_prompt({.custom_message = "Tchau!"}));
    // Shared by the agent, the expected prompt and the custom-text case below; each takes a copy.
    const std::vector<onboarding::OnboardingField> fields{{.name = "cpf", .prompt = "Só números.", .priority = 1}};
    EXPECT_EQ(onboarding::create_onboarding_agent({.required_fields = fields})->instructions_text(),
              prompts::onboarding::get_onboarding_prompt({.required_fields = fields}));
    // With custom instructions the role texts have no effect.
    EXPECT_EQ(farewell::create_farewell_agent({.custom_message = "Tchau!", .custom_instructions = "F"})
                  ->instructions_text(),
              "F");
    EXPECT_EQ(onboarding::create_onboarding_agent({.required_fields = fields, .custom_instructions = "O"})
                  ->instructions_text(),
              "O");
}

// ---- built agents run in the runtime --------------------------------------------

TEST(RoleAgentsInARun, TriageHandsOffToFarewellWhichAnswers) {
    // One model serves both agents, so a single script covers the whole conversation and the
    // recorded requests show the turns of both in order.
    auto model = std::make_shared<ScriptedModel>();
    runtime::ModelResponse transfer;
    // The call must use the tool name the runtime derives from the target's name: "Farewell Agent"
    // gives transfer_to_farewell_agent. A renamed farewell agent would no longer match.
    transfer.tool_calls.push_back({.id = "call_1", .name = "transfer_to_farewell_agent", .arguments = "{}"});
    transfer.usage.requests = 1;
    runtime::ModelResponse goodbye;
    // Text without tool calls, which ends the run as its final output.
    goodbye.content = "Até logo!";
    goodbye.usage.requests = 1;
    // Order matters: the first reply goes to triage and the second to farewell.
    model->replies = {transfer, goodbye};

    auto farewell_agent = farewell::create_farewell_agent({.model = std::shared_ptr<runtime::Model>(model)});
    auto triage_agent = triage::create_triage_agent(
        {.handoffs = factory::AgentList{farewell_agent}, .model = std::shared_ptr<runtime::Model>(model)});

    boost::asio::io_context io;
    // Starts empty and is filled by the completion handler.
    std::optional<runtime::RunResult> result;
    std::exception_ptr error;
    // The coroutine does not start running here but in io.run(). The handler captures result and
    // error by reference, so both must outlive that call.
    boost::asio::co_spawn(io, runtime::Runner::run(triage_agent, "tchau, obrigado"),
                          [&](std::exception_ptr e, runtime::RunResult r) {
                              // An exception thrown in the run arrives here as a pointer instead
                              // of leaving io.run().
                              error = e;
                              result = std::move(r);
                          });
    // Returns once no work is left, so the handler has run before the result is read.
    io.run();
    // Rethrown so that the test reports the real cause instead of failing later on an unexpected
    // result.
    if (error) {
        std::rethrow_exception(error);
    }
    // Exactly two turns, one for each agent; the checks below index both.
    ASSERT_EQ(model->requests.size(), 2u);
    EXPECT_EQ(model->requests[0].system_instructions, triage_agent->instructions_text());
    ASSERT_EQ(model->requests[0].handoffs.size(), 1u);
    EXPECT_EQ(model->requests[0].handoffs[0].tool_name, "transfer_to_farewell_agent");
    // The tool description is the runtime's own sentence followed by the role's handoff
    // description, so that text reaches the model word for word.
    EXPECT_EQ(model->requests[0].handoffs[0].tool_description,
              "Handoff to the Farewell Agent agent to handle the request. " +
                  std::string(farewell::FAREWELL_HANDOFF_DESCRIPTION));
    // The second turn carries the farewell prompt, which shows that the handoff changed the
    // instructions as well as the active agent.
    EXPECT_EQ(model->requests[1].system_instructions, farewell_agent->instructions_text());
    EXPECT_TRUE(model->requests[1].tools.empty());
    EXPECT_EQ(result->final_output_text(), "Até logo!");
    // Pointer equality: the run must end on the same agent object that triage was given.
    EXPECT_EQ(result->last_agent, farewell_agent);

    // The recorded requests hold the agents, which hold the model: break the cycle.
    model->requests.clear();
    // Releases triage's share of the farewell agent too.
    triage_agent->handoffs.clear();
}

}  // namespace
}  // namespace vendrask::agents
