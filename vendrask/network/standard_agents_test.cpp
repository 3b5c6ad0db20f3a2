// Standard build: the role agents, their texts, tools, tool access rules, styles and models.
#include "vendrask/network/test_support.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_sync.hpp"
#include "vendrask/agents/factory.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vendrask::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using vendrask::testing::run_sync;

using namespace test_support;

// ---------------------------------------------------------------------------------
// Standard build: agent construction

TEST_F(NetworkTest, TheDefaultBuildHasTheDefaultRoles) {
    auto network = build();
    // ElementsAre checks order as well as membership, so moving a role within get_all_agents()
    // fails here just as dropping one does. The order runs from triage to farewell.
    EXPECT_THAT(names_of(network->get_all_agents()),
                ElementsAre("Triage Agent", "Flow Agent", "Interview Agent", "Answer Agent", "Knowledge Agent",
                            "Confirmation Agent", "Usage Agent", "Escalation Agent", "Feedback Agent",
                            "Farewell Agent"));
    // These two roles are opt-in. Their members stay null unless include_onboarding or
    // include_scheduling is set, so callers must test them before use.
    EXPECT_FALSE(network->onboarding);
    EXPECT_FALSE(network->scheduling);
    EXPECT_EQ(network->current_client, "acme");
    EXPECT_EQ(network->templates_root, std::optional<std::filesystem::path>(root()));
    // The default client is read through a free function and not from the network, so this line
    // checks template loader state that lives outside the returned object.
    EXPECT_EQ(templates::get_default_client(), "acme");
}

// A refused agent is not built without tools or with a reduced prompt: its member is null, while
// roles that have no filter are built as usual.
TEST_F(NetworkTest, AnAgentTheAccessRulesRefuseIsNotBuilt) {
    StandardNetworkOptions options;
    // The filter is keyed by the short role key, not by the display name "Knowledge Agent".
    options.agent_filters = AgentFilterMap{{"knowledge", models::AccessFilter{.allowed_roles = {"staff"}}}};
    options.user_context = models::UserContext{.user_id = "u1", .roles = {"cliente"}};
    auto network = build(options);
    EXPECT_FALSE(network->knowledge);
    EXPECT_TRUE(network->answer);
    // Only the user changes between the two builds, so the filter's role list alone decides
    // whether the knowledge agent exists.
    options.user_context = models::UserContext{.user_id = "u2", .roles = {"staff"}};
    EXPECT_TRUE(build(options)->knowledge);
}

// The caller's scheduling tools replace the factory's and skip the explicit filtered
// tools, but the client's tool_access rules hold for them as for every other tool.
TEST_F(NetworkTest, SchedulingCustomToolsSkipFilteredToolsButObeyTheClientsRules) {
    // Each rule restricts one custom tool to admins. The second tool of each agent gets no rule,
    // which shows below that a tool nobody restricts stays available.
    write("acme", "access_config.yaml",
          "tool_access:\n  scheduling:\n    meu_agendamento:\n      allowed_roles: [admin]\n"
          "  answer:\n    minha_resposta:\n      allowed_roles: [admin]\n");
    StandardNetworkOptions options;
    options.include_scheduling = true;
    options.custom_tools = CustomToolsMap{{"scheduling", {tool("meu_agendamento"), tool("agenda_livre")}},
                                          {"answer", {tool("minha_resposta"), tool("livre")}}};
    // "extra" carries no access restriction of its own, so its absence from both expected lists
    // can only come from the custom scheduling entry taking precedence over the filtered tools.
    options.filtered_tools = FilteredToolMap{{"scheduling", {models::FilteredTool{.tool = tool("extra")}}}};
    options.user_context = models::UserContext{.user_id = "u1", .roles = {"cliente"}};
    auto network = build(options);
    // The assertion stops the test on a null agent, because the next line dereferences it.
    ASSERT_TRUE(network->scheduling);
    // For the role "cliente", meu_agendamento falls to its admin rule, extra is skipped because a
    // custom entry exists, and agenda_livre is what remains.
    EXPECT_THAT(tool_names(network->scheduling->tools), ElementsAre("agenda_livre"));
    EXPECT_THAT(tool_names(network->answer->tools), ElementsAre("livre"));
    options.user_context = models::UserContext{.user_id = "u2", .roles = {"admin"}};
    network = build(options);
    // An admin passes both rules, and the tools keep the order in which custom_tools listed them.
    EXPECT_THAT(tool_names(network->scheduling->tools), ElementsAre("meu_agendamento", "agenda_livre"));
    EXPECT_THAT(tool_names(network->answer->tools), ElementsAre("minha_resposta", "livre"));

    // Without a scheduling entry the factory installs its own tools.
    StandardNetworkOptions standard_tools;
    standard_tools.include_scheduling = true;
    // The access file written above is still on disk, but its scheduling rule names only
    // meu_agendamento, so it takes nothing away from the factory's own tools.
    auto with_defaults = build(standard_tools);
    EXPECT_FALSE(with_defaults->scheduling->tools.empty());
}

// tool_access rules reach the tools the factories make themselves, not only custom ones.
TEST_F(NetworkTest, ToolAccessRulesApplyToTheFactoriesOwnTools) {
    // The rules mix allowed_roles and denied_roles on purpose: both kinds have to hold for
    // factory-made tools, and they differ in how they read for a user without a matching role.
    write("acme", "access_config.yaml",
          "tool_access:\n"
          "  feedback:\n    criar_ticket: {allowed_roles: [staff]}\n"
          "  escalation:\n    registrar_escalacao: {denied_roles: [guest]}\n"
          "  scheduling:\n    cancel_appointment: {denied_roles: [guest]}\n"
          "  knowledge:\n    go_to_rag: {allowed_roles: [staff]}\n");
    // The staff case expects go_to_rag, so the client gets a document for that tool to search.
    write("acme", "knowledge_config.yaml", "documents:\n  - manual.md\n");
    write("acme", "manual.md", "Trocas em até 30 dias.\n");
    struct Case {
        const char* label;
        // An empty optional stands for a build without a user context, which is different from a
        // user whose role list matches nothing.
        std::optional<models::UserContext> user;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The third case is the subtle one. registrar_escalacao and cancel_appointment are denied only
    // to guests, yet they are also withheld when the user is unknown: a tool with a rule needs a
    // known user, even if the rule only denies. Tools without a rule, such as
    // list_available_slots, stay available to the guest and to the unknown user.
    const std::vector<Case> cases = {
        {"guest", models::UserContext{.user_id = "g", .roles = {"guest"}}, {"list_available_slots"},
         {"criar_ticket", "registrar_escalacao", "cancel_appointment", "go_to_rag"}},
        {"staff", models::UserContext{.user_id = "s", .roles = {"staff"}},
         {"criar_ticket", "registrar_escalacao", "cancel_appointment", "go_to_rag"}, {}},
        {"unknown user", std::nullopt, {"enviar_email_confirmacao", "list_available_slots"},
         {"criar_ticket", "registrar_escalacao", "cancel_appointment", "go_to_rag"}},
    };
    for (const auto& c : cases) {
        // The trace adds the case label to failures inside the loop, since the expectations
        // themselves name only a tool.
        SCOPED_TRACE(c.label);
        StandardNetworkOptions options;
        // Scheduling is off by default, and the cases look for list_available_slots and
        // cancel_appointment, which belong to it.
        options.include_scheduling = true;
        options.user_context = c.user;
        auto network = build(options);
        // Names are collected across all agents, so an absent tool must be gone from the whole
        // network and not merely from the agent its rule names. In return, a present tool is not
        // tied to a particular agent here.
        std::vector<std::string> all;
        for (const auto& a : network->get_all_agents())
            for (const auto& t : a->tools) all.push_back(t->name);
        for (const auto& name : c.present) EXPECT_THAT(all, ::testing::Contains(name));
        for (const auto& name : c.absent) EXPECT_THAT(all, ::testing::Not(::testing::Contains(name)));
    }
}

// Two kinds of dead rule are reported, one warning for each: an agent key that matches no role,
// and a tool name that its agent does not have. A rule for a valid role that is merely switched
// off in this build is not reported, because another build may use it.
TEST_F(NetworkTest, ToolAccessRulesThatCanNeverApplyAreWarned) {
    write("acme", "access_config.yaml",
          "tool_access:\n"
          "  feedback:\n    criar_tiket: {allowed_roles: [staff]}\n    criar_ticket: {allowed_roles: [staff]}\n"
          "  agendamento:\n    cancel_appointment: {denied_roles: [guest]}\n"
          "  scheduling:\n    cancel_appointment: {denied_roles: [guest]}\n");
    // The capture is created before the build, since the warnings are logged while the network is
    // being built.
    testing::LogCapture logs;
    StandardNetworkOptions options;
    // The staff user passes the criar_ticket rule, so that tool stays on the feedback agent and
    // only the misspelt criar_tiket belongs in the warning.
    options.user_context = models::UserContext{.user_id = "s", .roles = {"staff"}};
    build(options);   // scheduling not built: its rule is silent
    const auto warnings = logs.messages("vendrask.network", core::logging::WARNING);
    // The count is asserted first because both entries are indexed below. It also proves that the
    // scheduling rule added no third warning.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], HasSubstr("'agendamento'"));
    // The match covers the complete list of names, so adding the valid criar_ticket to it would
    // fail, while the wording after this prefix is left free.
    EXPECT_THAT(warnings[1], ::testing::StartsWith("access_config.yaml: tool_access for agent 'feedback' names "
                                                   "tool(s) ['criar_tiket'] that the agent does not have"));
}

TEST_F(NetworkTest, AgentsReceiveTheirTextsFromTheClientFiles) {
    // Each value is a marker that ordinary prompt text would not contain, so finding it in the
    // instructions shows that it came from the file.
    write("acme", "flow_config.yaml", "template: \"MENU-DE-TOPICOS\"\n");
    write("acme", "interview_config.yaml", "questions: \"PERGUNTA-CONFIGURADA\"\n");
    write("acme", "usage_config.yaml", "description: DESCRICAO-DE-USO\ninstructions: INSTRUCAO-DE-USO\n");
    write("acme", "escalation_config.yaml",
          "channels:\n  phone:\n    enabled: true\n    number: \"0800 123\"\n    hours: 8h-18h\n"
          "instructions: INSTRUCAO-DE-ESCALONAMENTO\n");
    StandardNetworkOptions options;
    // This text competes with the phone channel in the file. It should lose while the file has an
    // enabled channel and win once it has none.
    options.escalation_channels = "CANAL-DE-RESERVA";
    auto network = build(options);
    EXPECT_THAT(network->flow->instructions_text(), HasSubstr("MENU-DE-TOPICOS"));
    // The interview agent's template is the flow template.
    EXPECT_THAT(network->interview->instructions_text(), HasSubstr("MENU-DE-TOPICOS"));
    EXPECT_THAT(network->interview->instructions_text(), HasSubstr("PERGUNTA-CONFIGURADA"));
    EXPECT_THAT(network->usage->instructions_text(), HasSubstr("DESCRICAO-DE-USO"));
    EXPECT_THAT(network->usage->instructions_text(), HasSubstr("INSTRUCAO-DE-USO"));
    const std::string escalation = network->escalation->instructions_text();
    // The channel line is composed from two settings: number gives "0800 123" and hours gives the
    // part in parentheses, under a Portuguese label for the phone key.
    EXPECT_THAT(escalation, HasSubstr("Telefone: 0800 123 (8h-18h)"));
    // The file's channels replace the option's text; the two are not joined.
    EXPECT_THAT(escalation, ::testing::Not(HasSubstr("CANAL-DE-RESERVA")));
    EXPECT_THAT(escalation, HasSubstr("INSTRUCAO-DE-ESCALONAMENTO"));

    // Without enabled channels in the file the option's text is the fallback.
    write("acme", "escalation_config.yaml", "channels:\n  phone:\n    enabled: false\n");
    // The options are unchanged and only the file was rewritten, so the fallback appears only if a
    // new build picks up the file's current content. A disabled channel counts the same as no
    // channel.
    EXPECT_THAT(build(options)->escalation->instructions_text(), HasSubstr("CANAL-DE-RESERVA"));
}

// Each value a client file gives an agent reaches that agent: a distinct marker per
// setting, looked for in the right agent's instructions or tools.
TEST_F(NetworkTest, EveryClientFileSettingReachesItsAgent) {
    // The value selects how the marker is checked: as text in the prompt, as a tool name that must
    // be present or missing, or as text returned by running the document search.
    enum class Where { INSTRUCTIONS, HAS_TOOL, LACKS_TOOL, DOCUMENT_SEARCH };
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;   // file name -> content
        // This is a role key as agent_for() takes it, not a display name.
        std::string role;
        Where where;
        std::string marker;
        std::string absent = {};   // DOCUMENT_SEARCH: a text the search must not return
    };
    // The last three rag cases share the same two documents and work together. The question "prazo
    // de trocas" matches a.md on both prazo and trocas but b.md only on trocas. With max_results 1
    // or a threshold of 1.0 only a.md may come back. The defaults case then expects b.md's marker,
    // which proves that the setting hid it and not a search that could never find it.
    const std::vector<Case> cases = {
        {"confirmation about", {{"confirmation_config.yaml", "about: MARCA-CONFIRMA-ESCOPO\n"}}, "confirmation",
         Where::INSTRUCTIONS, "MARCA-CONFIRMA-ESCOPO"},
        {"confirmation template", {{"confirmation_config.yaml", "template: MARCA-CONFIRMA-MODELO\n"}},
         "confirmation", Where::INSTRUCTIONS, "MARCA-CONFIRMA-MODELO"},
        {"confirmation format", {{"confirmation_config.yaml", "format: MARCA-CONFIRMA-FORMATO\n"}}, "confirmation",
         Where::INSTRUCTIONS, "MARCA-CONFIRMA-FORMATO"},
        {"answer template", {{"answer_config.yaml", "template: MARCA-RESPOSTA-MODELO\n"}}, "answer",
         Where::INSTRUCTIONS, "MARCA-RESPOSTA-MODELO"},
        {"answer context default value",
         {{"answer_config.yaml", "context_defaults:\n  values:\n    cidade: MARCA-VALOR-PADRAO\n"}}, "answer",
         Where::INSTRUCTIONS, "MARCA-VALOR-PADRAO"},
        {"answer announce template",
         {{"answer_config.yaml",
           "context_defaults:\n  values:\n    cidade: Recife\n  announce_template: \"MARCA-ANUNCIO {campo}\"\n"}},
         "answer", Where::INSTRUCTIONS, "MARCA-ANUNCIO"},
        {"scheduling locations",
         {{"scheduling_config.yaml",
           "locations:\n  - {id: loja-1, name: MARCA-LOJA-CENTRO}\n  - {id: loja-2, name: MARCA-LOJA-NORTE}\n"}},
         "scheduling", Where::INSTRUCTIONS, "MARCA-LOJA-NORTE"},
        {"scheduling about", {{"scheduling_config.yaml", "about: MARCA-AGENDA-ESCOPO\n"}}, "scheduling",
         Where::INSTRUCTIONS, "MARCA-AGENDA-ESCOPO"},
        {"scheduling allow_cancel", {{"scheduling_config.yaml", "allow_cancel: false\n"}}, "scheduling",
         Where::LACKS_TOOL, "cancel_appointment"},
        {"scheduling allow_create", {{"scheduling_config.yaml", "allow_create: false\n"}}, "scheduling",
         Where::LACKS_TOOL, "create_appointment"},
        {"escalation business hours", {{"escalation_config.yaml", "business_hours: MARCA-HORARIO-HUMANO\n"}},
         "escalation", Where::INSTRUCTIONS, "MARCA-HORARIO-HUMANO"},
        {"escalation urgent keywords", {{"escalation_config.yaml", "priority:\n  urgent: [MARCA-URGENTE]\n"}},
         "escalation", Where::INSTRUCTIONS, "MARCA-URGENTE"},
        {"escalation high keywords", {{"escalation_config.yaml", "priority:\n  high: [MARCA-ALTA]\n"}},
         "escalation", Where::INSTRUCTIONS, "MARCA-ALTA"},
        {"escalation triggers",
         {{"escalation_config.yaml", "triggers:\n  explicit_request: [MARCA-GATILHO]\n"}}, "escalation",
         Where::INSTRUCTIONS, "MARCA-GATILHO"},
        {"knowledge about", {{"knowledge_config.yaml", "about: MARCA-CONHECIMENTO-ESCOPO\n"}}, "knowledge",
         Where::INSTRUCTIONS, "MARCA-CONHECIMENTO-ESCOPO"},
        {"knowledge instructions", {{"knowledge_config.yaml", "instructions: MARCA-CONHECIMENTO-REGRA\n"}},
         "knowledge", Where::INSTRUCTIONS, "MARCA-CONHECIMENTO-REGRA"},
        {"knowledge search tool", {{"knowledge_config.yaml", "documents:\n  - manual.md\n"}, {"manual.md", "x\n"}},
         "knowledge", Where::HAS_TOOL, "go_to_rag"},
        {"knowledge documents in the client folder",
         {{"knowledge_config.yaml", "documents:\n  - manual.md\n"},
          {"manual.md", "Trocas em até trinta dias: MARCA-DOCUMENTO.\n"}},
         "knowledge", Where::DOCUMENT_SEARCH, "MARCA-DOCUMENTO"},
        {"knowledge rag max_results",
         {{"knowledge_config.yaml", "rag_config: {max_results: 1}\ndocuments:\n  - a.md\n  - b.md\n"},
          {"a.md", "Prazo de trocas: trocas em trinta dias, MARCA-MELHOR.\n"},
          {"b.md", "Outras trocas: MARCA-SEGUNDA.\n"}},
         "knowledge", Where::DOCUMENT_SEARCH, "MARCA-MELHOR", "MARCA-SEGUNDA"},
        {"knowledge rag threshold",
         {{"knowledge_config.yaml", "rag_config: {similarity_threshold: 1.0}\ndocuments:\n  - a.md\n  - b.md\n"},
          {"a.md", "Prazo de trocas: trocas em trinta dias, MARCA-MELHOR.\n"},
          {"b.md", "Outras trocas: MARCA-SEGUNDA.\n"}},
         "knowledge", Where::DOCUMENT_SEARCH, "MARCA-MELHOR", "MARCA-SEGUNDA"},
        {"knowledge rag defaults",
         {{"knowledge_config.yaml", "documents:\n  - a.md\n  - b.md\n"},
          {"a.md", "Prazo de trocas: trocas em trinta dias, MARCA-MELHOR.\n"},
          {"b.md", "Outras trocas: MARCA-SEGUNDA.\n"}},
         "knowledge", Where::DOCUMENT_SEARCH, "MARCA-SEGUNDA"},
        {"usage faq",
         {{"usage_config.yaml", "faq:\n  - {question: MARCA-PERGUNTA-FREQUENTE, answer: MARCA-RESPOSTA-FREQUENTE}\n"}},
         "usage", Where::INSTRUCTIONS, "MARCA-RESPOSTA-FREQUENTE"},
        {"usage how to order", {{"usage_config.yaml", "how_to_order: MARCA-COMO-PEDIR\n"}}, "usage",
         Where::INSTRUCTIONS, "MARCA-COMO-PEDIR"},
        {"usage system context", {{"usage_config.yaml", "system_context: MARCA-CONTEXTO\n"}}, "usage",
         Where::INSTRUCTIONS, "MARCA-CONTEXTO"},
        {"feedback ticket types", {{"feedback_config.yaml", "ticket_types: [marca_tipo_unico]\n"}}, "feedback",
         Where::INSTRUCTIONS, "marca_tipo_unico"},
        {"feedback instructions", {{"feedback_config.yaml", "instructions: MARCA-FEEDBACK-REGRA\n"}}, "feedback",
         Where::INSTRUCTIONS, "MARCA-FEEDBACK-REGRA"},
        {"flow keywords", {{"flow_config.yaml", "keywords: [MARCA-PALAVRA]\n"}}, "flow", Where::INSTRUCTIONS,
         "MARCA-PALAVRA"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets a client folder of its own (cliente0, cliente1 and so on), so files
        // written for one case cannot influence the next.
        const std::string client = "cliente" + std::to_string(index++);
        for (const auto& [file, content] : c.files) write(client, file, content);
        StandardNetworkOptions options;
        options.client = client;
        // Scheduling is enabled for all cases because the scheduling ones need that agent to
        // exist.
        options.include_scheduling = true;
        auto network = build(options);
        AgentPtr target = network->agent_for(c.role);
        // A missing agent ends the whole test, including the remaining cases, whereas a failed
        // EXPECT below lets the loop go on.
        ASSERT_TRUE(target);
        switch (c.where) {
            case Where::INSTRUCTIONS:
                EXPECT_THAT(target->instructions_text(), HasSubstr(c.marker));
                break;
            case Where::HAS_TOOL:
                EXPECT_THAT(tool_names(target->tools), ::testing::Contains(c.marker));
                break;
            case Where::LACKS_TOOL:
                EXPECT_THAT(tool_names(target->tools), ::testing::Not(::testing::Contains(c.marker)));
                // This second check keeps the first from passing on an agent that has no tools at
                // all. It names a scheduling tool, so LACKS_TOOL fits only cases for the
                // scheduling role.
                EXPECT_THAT(tool_names(target->tools), ::testing::Contains("list_available_slots"));
                break;
            case Where::DOCUMENT_SEARCH: {
                // The pointer stays null if no tool carries the name, and the assertion after the
                // loop catches that before the call.
                ToolPtr search;
                for (const auto& t : target->tools)
                    if (t->name == "go_to_rag") search = t;
                ASSERT_TRUE(search);
                runtime::RunContextWrapper context;
                // The tool is run as an agent would run it, with its arguments as JSON text.
                // run_sync waits for the result, so the comparison sees the finished string.
                const std::string found = run_sync(search->invoke(context, R"({"question": "prazo de trocas"})"));
                EXPECT_THAT(found, HasSubstr(c.marker));
                // The guard is needed because every string contains the empty text, so the negated
                // check would fail for cases that name nothing to exclude.
                if (!c.absent.empty()) {
                    EXPECT_THAT(found, ::testing::Not(HasSubstr(c.absent)));
                }
                break;
            }
        }
    }
}

TEST_F(NetworkTest, StylesAndSingleReplyReachTheInstructions) {
    StandardNetworkOptions options;
    options.global_style = AgentStyle{.tone = "acolhedor"};
    // The per-agent entry has to win over the global setting: answer gets the suffix although the
    // global value is false, and flow, which has no entry, follows the global value.
    options.single_reply_agents = SingleReplyMap{{"answer", true}};
    options.global_single_reply = false;
    auto network = build(options);
    const std::string suffix(agents::factory::SINGLE_REPLY_SUFFIX);
    EXPECT_THAT(network->answer->instructions_text(), ::testing::EndsWith(suffix));
    EXPECT_THAT(network->flow->instructions_text(), ::testing::Not(HasSubstr(suffix)));
    // The global style has only a tone, and it must show up in the prompt of each built agent,
    // including those without any style option of their own.
    for (const auto& a : network->get_all_agents())
        EXPECT_THAT(a->instructions_text(), HasSubstr("**Tom de conversa:** acolhedor.")) << a->name;
}

// The ticket store is configured through namespace-level state, not through the network object.
// The three builds therefore run in a fixed order, and each check sees what the latest build that
// configured the store left behind.
TEST_F(NetworkTest, TheTicketStoreFollowsTheClientsFeedbackSettings) {
    namespace storage = agents::feedback::storage;
    // The file sets the brand name but not the colour, so one build can show both the file winning
    // and the option filling a gap.
    write("acme", "feedback_config.yaml", "protocol_prefix: ACM\nemail:\n  brand_name: Loja Acme\n");
    StandardNetworkOptions options;
    options.feedback_brand_name = "Nome Explícito";
    options.feedback_brand_color = "#112233";
    // The returned network is dropped on purpose: the store's settings outlive it, and only they
    // are examined.
    build(options);
    // With no path option, the store is placed in the client's own folder below the templates
    // root.
    EXPECT_EQ(storage::_get_storage_path(), root() / "acme" / "tickets.json");
    EXPECT_EQ(storage::_protocol_prefix(), "ACM");
    EXPECT_EQ(storage::_email_config().at("brand_name"), "Loja Acme");   // the file wins
    EXPECT_EQ(storage::_email_config().at("brand_color"), "#112233");    // the option is the fallback
    // Neither the file nor an option gives this message, so the built-in default applies.
    EXPECT_EQ(storage::_email_config().at("sla_message"), "Retornaremos em até 24h úteis.");

    StandardNetworkOptions explicit_path;
    // An explicit path takes precedence over the one derived from the client's folder.
    explicit_path.feedback_storage_path = root() / "outro.json";
    build(explicit_path);
    EXPECT_EQ(storage::_get_storage_path(), root() / "outro.json");

    // A build without the feedback agent leaves the store as it was.
    StandardNetworkOptions no_feedback;
    no_feedback.include_feedback = false;
    // The client differs as well, so a store that was reconfigured by mistake would show beta's
    // folder in its path and fail the check below.
    no_feedback.client = "beta";
    build(no_feedback);
    EXPECT_EQ(storage::_get_storage_path(), root() / "outro.json");
}

TEST_F(NetworkTest, OnboardingTakesItsFieldsFromTheFile) {
    StandardNetworkOptions options;
    options.include_onboarding = true;
    // This build must come before the file is written. It is the control that shows the field name
    // is not part of the default prompt.
    const std::string without_file = build(options)->onboarding->instructions_text();
    write("acme", "onboarding_config.yaml",
          "required_fields:\n  - name: CPF-DO-CLIENTE\n    prompt: Peça o CPF\n    priority: 1\n");
    const std::string with_file = build(options)->onboarding->instructions_text();
    EXPECT_THAT(with_file, HasSubstr("CPF-DO-CLIENTE"));
    EXPECT_THAT(without_file, ::testing::Not(HasSubstr("CPF-DO-CLIENTE")));
}

// The test looks only at the kind of model each agent holds. No agent is run, so the configured
// endpoint is never asked for an answer.
TEST_F(NetworkTest, AProviderSettingGivesEveryRoleAModelObject) {
    // The provider entries below carry no key, so the key has to come from the environment, under
    // the provider's name in capitals plus _API_KEY.
    env.set("CUSTOM_API_KEY", "sk-custom");
    StandardNetworkOptions options;
    options.include_onboarding = true;
    options.include_scheduling = true;
    AgentProviderMap providers;
    // Every role key gets an entry, so a role whose factory ignored its provider would stand out
    // in the loop at the end.
    for (std::string_view key : ROLE_KEYS)
        providers.set(std::string(key), ProviderConfig{.provider = "custom", .model = "llama-3",
                                                       .base_url = "http://127.0.0.1:9/v1"});
    options.agent_providers = providers;
    auto network = build(options);
    // Ten default roles plus onboarding and scheduling make twelve. Without this check the loop
    // could pass while an agent is missing.
    ASSERT_EQ(network->get_all_agents().size(), 12u);
    for (const auto& a : network->get_all_agents())
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<runtime::Model>>(a->model)) << a->name;
}

// The missing key is reported while the network is built and not at the agent's first answer. The
// test relies on SEMCHAVE_API_KEY not being set in the environment.
TEST_F(NetworkTest, AKnowledgeProviderWithoutKeyFailsTheBuild) {
    StandardNetworkOptions options;
    options.agent_providers = AgentProviderMap{{"knowledge", ProviderConfig{.provider = "semchave", .model = "x"}}};
    try {
        // If the build returns normally, the next line records the failure. The exception is
        // caught by hand because its full text is compared, including the variable name derived
        // from "semchave".
        build(options);
        FAIL() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "API key não encontrada para provider 'semchave'. Defina api_key no ProviderConfig ou a variável "
                  "de ambiente SEMCHAVE_API_KEY.");
    }
}

}  // namespace
}  // namespace vendrask::network
