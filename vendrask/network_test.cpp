// The agent network: records, the turn run, the option merge, the per-client snapshot,
// the builder context and the standard, custom and parallel builds.
#include "vendrask/network.hpp"

#include "agents/errors.hpp"
#include "agents/openai_provider.hpp"
#include "agents/runner.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "openai/client.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/agents/factory.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/models/outputs.hpp"
#include "vendrask/multiagent/parallel.hpp"
#include "vendrask/templates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::network {
namespace {

namespace asio = boost::asio;
using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using vendrask::testing::run_sync;

// Agents are shared pointers because a network slot, other agents' handoff lists and the test
// itself may hold the same one. Handoffs, tools and model stay at their defaults, and tests that
// need them set them afterwards.
AgentPtr agent(const std::string& name, std::string instructions = "") {
    return std::make_shared<runtime::Agent>(runtime::Agent{.name = name, .instructions = std::move(instructions)});
}

// The handler ignores its arguments and returns a fixed text, so tools made here differ just in
// name. The access and wiring tests compare those names, and the turn-limit test lets the model
// call one.
ToolPtr tool(const std::string& name) {
    return runtime::function_tool(name, "A tool.", {}, [](runtime::RunContextWrapper&, const Json&) {
        return std::string("ok");
    });
}

// An empty pointer is listed as "<null>", so a hole in a handoff list shows up as a readable
// mismatch instead of a crash.
std::vector<std::string> names_of(const std::vector<AgentPtr>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a ? a->name : "<null>");
    return out;
}

// Unlike names_of this dereferences the entries without a check, so the list must not hold empty
// pointers.
std::vector<std::string> tool_names(const ToolList& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name);
    return out;
}

// The heading opens with a blank line because the style text is appended straight after an agent's
// base instructions. The expected texts below are built from it, so a change of heading is made in
// one place.
const std::string STYLE_HEADING = "\n\n## Estilo de Comunicação\n";

// Resets every process-wide setting a build touches, and the environment it reads.
class NetworkTest : public ::testing::Test {
protected:
    // The resets and the cleared variables keep a developer's shell or an earlier test from
    // deciding a result. A variable that a build starts to read belongs in this list.
    void SetUp() override {
        reset_all();
        for (const char* name : {"VENDRASK_REQUIRE_USER_CONTEXT", "VENDRASK_REQUIRE_GUARDRAILS", "VENDRASK_HOPCAP",
                                 "FEEDBACK_STORAGE_PATH", "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
            env.unset(name);
        }
    }
    void TearDown() override { reset_all(); }

    // Runs before and after a test, so neither a preceding test nor a following one without this
    // fixture sees changed state. Another process-wide store that a build writes to needs its
    // reset here, or results start to depend on test order.
    static void reset_all() {
        templates::reset_template_manager();
        guardrails::reset_guardrails_client();
        agents::feedback::storage::detail::reset_feedback_storage();
        runtime::reset_runtime_settings();
        config::settings::reset_config();
    }

    std::filesystem::path root() const { return dir.path(); }

    // Client files live in a folder named after the client: write("acme", "flow_config.yaml", ...)
    // creates acme/flow_config.yaml under root(), where a build for that client looks for it.
    void write(const std::string& client, const std::string& file, const std::string& content) {
        dir.write(client + "/" + file, content);
    }

    // A build of client "acme" under the temp root with the given options.
    std::shared_ptr<AgentNetwork> build(StandardNetworkOptions options = {}) {
        // The two fills apply just to values the test left alone. Since "standard" is the default
        // client, it is read as not chosen and becomes "acme", so a test cannot build the client
        // "standard" through this helper and has to call the factory itself.
        if (!options.templates_root) options.templates_root = root();
        if (options.client == "standard") options.client = "acme";
        return create_standard_network(std::move(options));
    }

    testing::TempDir dir;
    testing::EnvGuard env;
};

// ---------------------------------------------------------------------------------
// AgentStyle

struct StyleCase {
    // The label is streamed into the failure message, which is what identifies the row when a
    // check inside the loop fails.
    const char* label;
    AgentStyle style;
    std::string expected;
};

TEST(AgentStyleTest, RendersEachFieldInOrder) {
    // The parts come out as tone, language, replies, rules, with a blank line between them, and a
    // style with no fields gives no heading either. Map lookup ignores case but does not trim:
    // "FORMAL" finds the formal sentence, while " Formal" with its leading blank misses and is
    // printed as given, which leaves two blanks after the colon.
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
    // The four values differ, so two swapped fields would be noticed. The line break in the rules
    // shows that the text is copied and not reformatted.
    templates::AgentStyleConfig cfg{
        .tone = "profissional", .language_style = "formal", .response_length = "x", .custom_rules = "r\ns"};
    EXPECT_EQ(_agent_style_config_to_agent_style(cfg),
              (AgentStyle{.tone = "profissional", .language_style = "formal", .response_length = "x",
                          .custom_rules = "r\ns"}));
}

// ---------------------------------------------------------------------------------
// NetworkConfig and the option merge

TEST(NetworkConfigTest, OptionNamesAndOrder) {
    // The comparison is by position, so a new, removed or moved option means editing this list as
    // well. The memory tag and the config record, which the options struct also carries, are not
    // among the names.
    const std::vector<std::string_view> expected = {
        "templates_root", "client", "include_flow", "include_interview", "include_answer", "include_knowledge",
        "include_confirmation", "include_usage", "include_onboarding", "include_escalation", "include_feedback",
        "include_scheduling", "include_farewell", "escalation_channels", "feedback_protocol_prefix",
        "feedback_brand_color", "feedback_brand_name", "feedback_storage_path", "custom_tools", "global_style",
        "agent_styles", "load_style_from_template", "triage_custom_instructions", "triage_custom_prompt_prefix",
        "triage_custom_prompt_suffix", "global_single_reply", "single_reply_agents", "user_context",
        "agent_filters", "conditional_prompts", "filtered_tools", "require_user_context_when_filtered",
        "require_guardrails_config", "user_loader", "auto_load_user", "agent_models", "agent_providers"};
    // Copying into a vector lets one comparison cover the length, the order and the names.
    EXPECT_EQ(std::vector<std::string_view>(NETWORK_OPTION_NAMES.begin(), NETWORK_OPTION_NAMES.end()), expected);
}

TEST(NetworkConfigTest, DefaultsDescribeTheDefaultBuild) {
    const NetworkConfig c;
    // The record points at the current folder by default. That is why the custom and parallel
    // factories, which take no such record, have to insist on a root of their own.
    EXPECT_EQ(c.templates_root, std::optional<std::filesystem::path>("."));
    EXPECT_EQ(c.client, "standard");
    EXPECT_TRUE(c.include_flow && c.include_interview && c.include_answer && c.include_knowledge &&
                c.include_confirmation && c.include_usage && c.include_escalation && c.include_feedback &&
                c.include_farewell);
    EXPECT_FALSE(c.include_onboarding);
    EXPECT_FALSE(c.include_scheduling);
    EXPECT_EQ(c.escalation_channels, "");
    EXPECT_EQ(c.feedback_protocol_prefix, "TKT");
    EXPECT_EQ(c.feedback_brand_color, "#4A90D9");
    EXPECT_EQ(c.feedback_brand_name, "Atendimento");
    EXPECT_FALSE(c.feedback_storage_path);
    // In these checks an optional converts to whether it holds a value, not to the value itself.
    // An unset map and a set but empty map are different things to the merge: the first lets the
    // record decide, the second overrides it.
    EXPECT_FALSE(c.custom_tools || c.global_style || c.agent_styles || c.single_reply_agents || c.user_context ||
                 c.agent_filters || c.conditional_prompts || c.filtered_tools || c.agent_models ||
                 c.agent_providers);
    EXPECT_TRUE(c.load_style_from_template);
    EXPECT_FALSE(c.triage_custom_instructions || c.triage_custom_prompt_prefix || c.triage_custom_prompt_suffix);
    EXPECT_FALSE(c.global_single_reply);
    EXPECT_FALSE(c.require_user_context_when_filtered || c.require_guardrails_config);
    EXPECT_FALSE(c.user_loader);
    EXPECT_FALSE(c.auto_load_user);
}

// Two distinct sample values per field type, both different from any field default:
// `which` 0 goes into the record, 1 is passed as the option. Value 1 is, where the type
// allows, the "falsy" value (false, empty text, empty collection) that must still win.
bool sample(bool field_default, int which) { return which == 0 ? !field_default : field_default; }
// The empty text also suits the client option, where just the word "standard" is read as not
// passed, so an empty client still overrides the record's text.
std::string sample(const std::string&, int which) { return which == 0 ? "record-text" : ""; }
// Neither path has to exist, because the merge is compared as text and nothing is opened.
OptionalPath sample(const OptionalPath&, int which) {
    return which == 0 ? std::filesystem::path("/record/root") : std::filesystem::path("passed/root");
}
// The passed value is a set but empty text. In describe it reads some('') and an unset one reads
// none, so losing the difference would fail the check.
OptionalText sample(const OptionalText&, int which) { return which == 0 ? "record" : ""; }
// The result converts to a set flag for both values of which: true for the record and a set false
// for the option. It is not unset in either case.
OptionalFlag sample(const OptionalFlag&, int which) { return which == 0; }
// The second return wraps an empty map in an optional that holds a value. Returning nullopt here
// would mean "not passed" and the record would win.
std::optional<CustomToolsMap> sample(const std::optional<CustomToolsMap>&, int which) {
    if (which == 0) return CustomToolsMap{{"triage", {tool("record_tool")}}};
    return CustomToolsMap{};
}
std::optional<AgentStyle> sample(const std::optional<AgentStyle>&, int which) {
    if (which == 0) return AgentStyle{.tone = "record"};
    return AgentStyle{};
}
std::optional<AgentStyleMap> sample(const std::optional<AgentStyleMap>&, int which) {
    if (which == 0) return AgentStyleMap{{"flow", AgentStyle{.tone = "record"}}};
    return AgentStyleMap{};
}
std::optional<SingleReplyMap> sample(const std::optional<SingleReplyMap>&, int which) {
    if (which == 0) return SingleReplyMap{{"flow", true}};
    return SingleReplyMap{};
}
// Both samples are filled contexts told apart by their user id, which the JSON text in describe
// includes.
std::optional<models::UserContext> sample(const std::optional<models::UserContext>&, int which) {
    return models::UserContext{.user_id = which == 0 ? "record-user" : "passed-user"};
}
std::optional<AgentFilterMap> sample(const std::optional<AgentFilterMap>&, int which) {
    if (which == 0) return AgentFilterMap{{"knowledge", models::AccessFilter{.allowed_roles = {"staff"}}}};
    return AgentFilterMap{};
}
std::optional<ConditionalPromptMap> sample(const std::optional<ConditionalPromptMap>&, int which) {
    if (which == 0) return ConditionalPromptMap{{"answer", {models::FilteredPromptSection{.content = "vip"}}}};
    return ConditionalPromptMap{};
}
std::optional<FilteredToolMap> sample(const std::optional<FilteredToolMap>&, int which) {
    if (which == 0) return FilteredToolMap{{"answer", {models::FilteredTool{.tool = tool("record_tool")}}}};
    return FilteredToolMap{};
}
// Functions cannot be compared by content, so a loader carries its id and describe calls it to
// learn which one it holds. The id is captured by value because the local variable is gone by the
// time the loader runs.
UserLoader sample(const UserLoader&, int which) {
    std::string id = which == 0 ? "record-loader" : "passed-loader";
    return [id](const Json&) { return std::optional<models::UserContext>(models::UserContext{.user_id = id}); };
}
std::optional<AgentModelMap> sample(const std::optional<AgentModelMap>&, int which) {
    if (which == 0) return AgentModelMap{{"flow", "record-model"}};
    return AgentModelMap{};
}
std::optional<AgentProviderMap> sample(const std::optional<AgentProviderMap>&, int which) {
    if (which == 0) return AgentProviderMap{{"flow", ProviderConfig{.provider = "openai", .model = "m"}}};
    return AgentProviderMap{};
}

// A text that tells values apart, for every field type.
std::string describe(bool v) { return v ? "true" : "false"; }
// The quotes keep an empty text visible in a failure message and inside the larger texts built
// from it.
std::string describe(const std::string& v) { return "'" + v + "'"; }
std::string describe(const std::filesystem::path& v) { return "path:" + v.string(); }
std::string describe(const AgentStyle& v) {
    return "style:" + v.tone + "|" + v.language_style + "|" + v.response_length + "|" + v.custom_rules;
}
// Tools are reduced to their names, so two tools with the same name count as equal here. The
// samples use the name record_tool against an empty collection, which is enough to tell them
// apart.
std::string describe(const ToolList& v) { return "tools:" + core::dumps(Json(tool_names(v))); }
std::string describe(const models::UserContext& v) { return "user:" + core::dumps(v.to_json()); }
std::string describe(const models::AccessFilter& v) { return "filter:" + core::dumps(v.to_json()); }
// The filter is part of the text, so a merge that kept the section but dropped its access rule
// would be seen.
std::string describe(const models::FilteredPromptSection& v) { return "section:" + v.content + describe(v.filter); }
std::string describe(const models::FilteredTool& v) { return "ftool:" + v.tool->name + describe(v.filter); }
std::string describe(const ProviderConfig& v) { return "provider:" + v.provider + "/" + v.model; }
// Calls the loader with an empty message list and reports the id it returns. An unset loader and a
// loader that finds no user get different texts, "no-loader" and "loader:none".
std::string describe(const UserLoader& v) {
    if (!v) return "no-loader";
    auto user = v(Json::array());
    return "loader:" + (user ? user->user_id : std::string("none"));
}
// The trailing comma after the last item is harmless because the text serves just for comparison:
// one item x gives "[x,]" and an empty vector gives "[]".
template <class T>
std::string describe(const std::vector<T>& v) {
    std::string out = "[";
    for (const auto& item : v) out += describe(item) + ",";
    return out + "]";
}
template <class K, class V>
std::string describe(const std::map<K, V>& v) {
    std::string out = "{";
    for (const auto& [key, value] : v) out += key + "=" + describe(value) + ",";
    return out + "}";
}
// Role maps get the same text form as plain maps: a single flow entry set to true gives
// "{flow=true,}". Entries follow the map's iteration order, so both sides of a comparison must
// iterate alike.
template <class V>
std::string describe(const RoleMap<V>& v) {
    std::string out = "{";
    for (const auto& [key, value] : v) out += key + "=" + describe(value) + ",";
    return out + "}";
}
// This overload stays below the others on purpose. Inside a template an unqualified call finds the
// functions declared before it, plus those in the argument's own namespaces, so for standard or
// built-in types a describe declared further down would not be found.
template <class T>
std::string describe(const std::optional<T>& v) {
    return v ? "some(" + describe(*v) + ")" : "none";
}

// Turns a sample of the record's field type into what the options struct expects for the same
// name. Fields with equal types on both sides pass through, and a plain field such as a bool is
// wrapped into the option's optional type.
template <class Option, class Field>
Option as_option(Field value) {
    if constexpr (std::is_same_v<Option, Field>) {
        return value;
    } else {
        // Wrapping matters for false and empty text: the option then holds a value, which is what
        // marks it as passed.
        return Option(std::move(value));
    }
}

TEST(ReconcileTest, EveryOptionPassedWinsAndEveryOptionNotPassedTakesTheRecord) {
// For one option the block puts sample 0 in the record and merges with nothing passed, which must
// give the record's value. Then it passes sample 1 and expects that to win. The last two checks
// show that the samples really differ and that merging left the record alone. #name puts the
// option's name into the failure text.
#define CHECK_OPTION(name, field_type, field_default, option_type, option_default)                        \
    {                                                                                                     \
        NetworkConfig record;                                                                             \
        record.name = sample(NetworkConfig{}.name, 0);                                                    \
        const std::string in_record = describe(record.name);                                              \
        EXPECT_EQ(describe(_reconcile_config_into_kwargs(record, StandardNetworkOptions{}).name), in_record) \
            << #name " not passed";                                                                       \
        StandardNetworkOptions passed;                                                                    \
        passed.name = as_option<option_type>(sample(NetworkConfig{}.name, 1));                            \
        const NetworkConfig merged = _reconcile_config_into_kwargs(record, passed);                       \
        EXPECT_EQ(describe(merged.name), describe(sample(NetworkConfig{}.name, 1))) << #name " passed";   \
        EXPECT_NE(describe(merged.name), in_record) << #name;                                             \
        EXPECT_EQ(describe(record.name), in_record) << #name " record changed";                           \
    }
    // The list macro expands the block once per option, so a new option is tested without touching
    // this function. Its field type does need a sample and a describe overload above, or the file
    // stops compiling.
    VENDRASK_NETWORK_OPTIONS(CHECK_OPTION)
#undef CHECK_OPTION
}

TEST(ReconcileTest, NothingPassedGivesTheRecordsDefaults) {
    // Merging two untouched structs must give the same values as a fresh record. This catches a
    // default in the options struct that overrides the record's default by accident.
    const NetworkConfig merged = _reconcile_config_into_kwargs(NetworkConfig{}, StandardNetworkOptions{});
    const NetworkConfig defaults;
#define CHECK_DEFAULT(name, field_type, field_default, option_type, option_default) \
    EXPECT_EQ(describe(merged.name), describe(defaults.name)) << #name;
    // The comparison goes through describe so that the loader field, which is a function, can take
    // part with the rest.
    VENDRASK_NETWORK_OPTIONS(CHECK_DEFAULT)
#undef CHECK_DEFAULT
    EXPECT_EQ(merged.templates_root, std::optional<std::filesystem::path>("."));
}

TEST(ReconcileTest, ClientCountsAsNotPassedWhenStandard) {
    struct Case {
        std::string passed;
        std::string in_record;
        std::string expected;
    };
    // Client is a plain text with a default, so passing "standard" looks the same as passing
    // nothing. The last row shows the effect: with "standard" passed and "other" in the record,
    // the result is "other". A caller cannot use the option to get back to "standard" once the
    // record names another client.
    for (const auto& c : std::vector<Case>{{"standard", "standard", "standard"},
                                           {"acme", "standard", "acme"},
                                           {"acme", "other", "acme"},
                                           {"standard", "other", "other"}}) {
        StandardNetworkOptions options;
        options.client = c.passed;
        EXPECT_EQ(_reconcile_config_into_kwargs(NetworkConfig{.client = c.in_record}, options).client, c.expected)
            << c.passed << " / " << c.in_record;
    }
}

TEST(ReconcileTest, FalsyPassedValuesWinAndNoneStaysNone) {
    // The record holds a non-empty text and a non-empty map, and include_flow is true by default,
    // so the three passed values below can win only by being recognised as passed and not by
    // chance.
    NetworkConfig record{.escalation_channels = "Central 0800", .custom_tools = CustomToolsMap{{"flow", {tool("t")}}}};
    StandardNetworkOptions options;
    options.include_flow = false;
    options.escalation_channels = "";
    options.custom_tools = CustomToolsMap{};
    const NetworkConfig merged = _reconcile_config_into_kwargs(record, options);
    EXPECT_FALSE(merged.include_flow);
    EXPECT_EQ(merged.escalation_channels, "");
    // The first check separates an empty map from a missing one. It is an ASSERT because the next
    // line dereferences the optional.
    ASSERT_TRUE(merged.custom_tools);
    EXPECT_TRUE(merged.custom_tools->empty());

    NetworkConfig no_root;
    // A record whose root was cleared keeps it cleared: the merge does not put "." back. The
    // standard factory depends on this to report a missing root instead of reading the current
    // folder.
    no_root.templates_root.reset();
    EXPECT_FALSE(_reconcile_config_into_kwargs(no_root, StandardNetworkOptions{}).templates_root);
}

// ---------------------------------------------------------------------------------
// AgentNetwork record

TEST_F(NetworkTest, ADefaultNetworkHasEmptySlotsItsOwnRegistryAndCountsAsBuilt) {
    // The counter belongs to the process, and other tests raise it too, so just the difference is
    // checked. Constructing a bare network counts as building one, even without agents.
    const auto before = config::networks_built();
    AgentNetwork first;
    AgentNetwork second;
    EXPECT_EQ(config::networks_built(), before + 2);
    EXPECT_TRUE(first.get_all_agents().empty());
    EXPECT_EQ(first.current_client, "standard");
    ASSERT_TRUE(first.agent_metadata && second.agent_metadata);
    EXPECT_TRUE(first.agent_metadata->empty());
    // Compares the pointers, not the contents. Two networks that shared one registry would see
    // each other's agent settings.
    EXPECT_NE(first.agent_metadata, second.agent_metadata);
    EXPECT_FALSE(first.templates_root || first.user_loader || first.loaded_user_context || first.history_window ||
                 first.last_agent_name || first.memory_backend || first.pre_run_hook ||
                 first.memory_context_block_tag);
    EXPECT_FALSE(first.sticky_agent_hint || first._warned_memory_block_missing);
}

TEST_F(NetworkTest, GetAllAgentsFollowsRoleOrderAndSkipsEmptySlots) {
    // The slots are filled with gaps between them, so the list has to skip the empty ones and
    // still keep role order, in which feedback comes before scheduling and farewell is last.
    AgentNetwork network({.triage = agent("T"), .answer = agent("A"), .onboarding = agent("O"),
                          .feedback = agent("F"), .scheduling = agent("S"), .farewell = agent("W")});
    EXPECT_THAT(names_of(network.get_all_agents()), ElementsAre("T", "A", "O", "F", "S", "W"));
    // The method returns a list of its own, so a caller may change it without disturbing the
    // network.
    auto listed = network.get_all_agents();
    listed.clear();
    EXPECT_EQ(network.get_all_agents().size(), 6u);
    EXPECT_EQ(network.agent_for("scheduling")->name, "S");
    // Lookup works by role key. A display name finds nothing and gives a null pointer, which a
    // caller has to check.
    EXPECT_EQ(network.agent_for("Scheduling Agent"), nullptr);
}

TEST_F(NetworkTest, AddEscalationAndFeedbackToAllAppendOnceAndSkipThemselvesAndFarewell) {
    auto triage = agent("T"), flow = agent("Fl"), escalation = agent("E"), feedback = agent("F"),
         farewell = agent("W");
    // Flow starts with escalation already in its list, in front of triage, so the test can see
    // that it is neither added again nor moved to the end.
    flow->handoffs = {escalation, triage};
    AgentNetwork network(
        {.triage = triage, .flow = flow, .escalation = escalation, .feedback = feedback, .farewell = farewell});
    // Both methods are called twice to show that a second call changes nothing. Triage ends as E,
    // F and not as E, F, E, F.
    network.add_escalation_to_all();
    network.add_escalation_to_all();
    network.add_feedback_to_all();
    network.add_feedback_to_all();
    EXPECT_THAT(names_of(triage->handoffs), ElementsAre("E", "F"));
    EXPECT_THAT(names_of(flow->handoffs), ElementsAre("E", "T", "F"));   // escalation kept in its place
    // Neither agent hands off to itself: escalation receives just feedback, and feedback just
    // escalation.
    EXPECT_THAT(names_of(escalation->handoffs), ElementsAre("F"));
    EXPECT_THAT(names_of(feedback->handoffs), ElementsAre("E"));
    EXPECT_TRUE(farewell->handoffs.empty());

    AgentNetwork without({.triage = agent("T2")});
    // With no escalation or feedback agent in the slots both calls do nothing, and no empty
    // pointer lands in the triage list.
    without.add_escalation_to_all();
    without.add_feedback_to_all();
    EXPECT_TRUE(without.triage->handoffs.empty());
}

TEST_F(NetworkTest, DestroyingTheNetworkFreesHandoffCycles) {
    std::weak_ptr<runtime::Agent> weak_triage, weak_flow;
    {
        auto triage = agent("T"), flow = agent("F");
        // The two agents hold each other through shared pointers, so reference counts alone would
        // leave both at one and leak them. The network's destructor has to break the links.
        triage->handoffs = {flow};
        flow->handoffs = {triage};
        weak_triage = triage;
        weak_flow = flow;
        // Declared last, so it is destroyed first at the end of the block. The two local pointers
        // go after it, and the weak pointers below then show whether the cycle was really broken.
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
        // The base resets run first, so the client installed below is set on a clean runtime and
        // not before the settings are cleared.
        NetworkTest::SetUp();
        // The base address points at the fake server, so the runs in these tests are answered by
        // the replies queued or the handler set there.
        client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url()});
        runtime::set_default_openai_client(client);
    }

    // Builds the network by hand with a triage agent alone, without the factory, so the request
    // holds no style text or other generated instructions. The model name is set on the agent so
    // that the run-config test can see it replaced.
    std::shared_ptr<AgentNetwork> triage_network(std::string instructions = "Você é a triagem.") {
        auto triage = agent("Triage Agent", std::move(instructions));
        triage->model = std::string("gpt-test");
        return std::make_shared<AgentNetwork>(AgentNetworkFields{.triage = triage});
    }

    static Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
    static Json sys(const std::string& text) { return {{"role", "system"}, {"content", text}}; }

    // at() throws when there was no such request, so a run that sent too few fails the test
    // instead of reading past the end.
    Json request_messages(std::size_t index) const { return server.requests().at(index).body.at("messages"); }

    // The server is declared before the client and is therefore destroyed after it, so the client
    // does not outlive the address it talks to.
    testing::FakeOpenAIServer server;
    std::shared_ptr<openai::AsyncOpenAI> client;
};

TEST_F(RunTest, ATurnRunsFromTriageWithInjectedMessagesInFront) {
    auto network = triage_network();
    server.enqueue(testing::chat_completion_text("Olá! Como posso ajudar?"));
    Json messages = Json::array({user("oi"), Json{{"role", "assistant"}, {"content", "Olá"}}, user("quero ajuda")});
    // A copy taken before the run, to show that the injected message goes into a list of the run's
    // own and not into the caller's.
    const Json original = messages;
    std::string reply = run_sync(network->run(messages, {.context_injection = Json::array({sys("contexto")})}));
    EXPECT_EQ(reply, "Olá! Como posso ajudar?");
    EXPECT_EQ(messages, original);
    const Json sent = request_messages(0);
    // One message for the agent's instructions, one injected and three from the caller make five.
    // The instructions stay in front of the injected context.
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
    // The hook is a coroutine that takes its list by value, so the data lives as long as the
    // coroutine does. It records what it was given and returns something unrelated, which makes
    // the two lists easy to tell apart.
    network->pre_run_hook = [&](Json list) -> asio::awaitable<Json> {
        seen = list;
        co_return Json::array({user("substituída")});
    };
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(network->run(Json::array({user("B"), user("C")}),
                          {.context_injection = Json::array({sys("A")})}));
    // The hook sees the injected message joined to the caller's, but not the agent's instructions.
    // What it returns replaces the whole list, including the injection, and the instructions are
    // still put in front when the request is made.
    EXPECT_EQ(seen, Json::array({sys("A"), user("B"), user("C")}));
    EXPECT_EQ(request_messages(0), Json::array({sys("Você é a triagem."), user("substituída")}));

    // An empty injection list is the same as none.
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(network->run(Json::array({user("B")}), {.context_injection = Json::array()}));
    EXPECT_EQ(seen, Json::array({user("B")}));
}

TEST_F(RunTest, RunConfigIsPassedThroughOnlyWhenGiven) {
    auto network = triage_network();
    // Two replies are queued for two runs. The first run passes no configuration and uses the
    // agent's own model, and the second passes one whose model takes precedence over the agent's.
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
    // The agent has to own a tool with the name the fake model calls, or the call could not be
    // carried out and a second turn would not follow.
    network->triage->tools = {tool("consultar")};
    // The model calls the tool until it sees a tool result, then answers.
    server.set_handler([](const testing::FakeRequest& request) {
        const Json& messages = request.body.at("messages");
        if (messages.back().at("role") == "tool") return testing::FakeResponse::json(testing::chat_completion_text("pronto"));
        return testing::FakeResponse::json(testing::chat_completion_tool_calls({{.name = "consultar"}}));
    });
    // The first turn is spent on the tool call and the answer needs another. A limit of 1
    // therefore throws and a limit of 2 is just enough. The network is the same object in both
    // runs, so the limit cannot have been stored when it was built.
    env.set("VENDRASK_HOPCAP", "1");
    EXPECT_THROW(run_sync(network->run(Json::array({user("oi")}))), runtime::MaxTurnsExceeded);
    env.set("VENDRASK_HOPCAP", "2");
    EXPECT_EQ(run_sync(network->run(Json::array({user("oi")}))), "pronto");
}

TEST_F(RunTest, AStructuredOutputComesBackAsItsJsonText) {
    auto network = triage_network();
    // With a structured type the run still returns text. The expected value equals the model's own
    // JSON, with its spacing and with the accented letters unescaped.
    network->triage->output_type = models::outputs::GuardrailValidationOutput::model_type();
    server.enqueue(testing::chat_completion_text(R"({"is_in_scope": true, "reasoning": "saudação"})"));
    EXPECT_EQ(run_sync(network->run(Json::array({user("oi")}))), R"({"is_in_scope": true, "reasoning": "saudação"})");
}

TEST_F(RunTest, AnEmptyTriageSlotFailsBeforeAnythingElse) {
    // A bare network has no triage agent, which the factory would have filled. The run must stop
    // at that check, and no reply is queued because none should be requested.
    AgentNetwork network;
    bool hook_called = false;
    network.pre_run_hook = [&](Json list) -> asio::awaitable<Json> {
        hook_called = true;
        co_return list;
    };
    // A try block is used instead of EXPECT_THROW because the message text is checked too. FAIL
    // catches a run that returns normally.
    try {
        run_sync(network.run(Json::array({user("oi")})));
        FAIL() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "AgentNetwork.run() called but triage agent is unset; the sequential factory always populates "
                     "it.");
    }
    // The missing agent is reported before the hook runs and before a request goes out, so a
    // misuse has no side effects in the host's code.
    EXPECT_FALSE(hook_called);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RunTest, ErrorsOfTheHookReachTheCallerUnchanged) {
    auto network = triage_network();
    network->pre_run_hook = [](Json) -> asio::awaitable<Json> {
        throw core::KeyError("hook failed");
        // This line is not reached, but its co_return is what makes the lambda a coroutine.
        // Without it the lambda would be an ordinary function that throws while being called, not
        // while being awaited.
        co_return Json::array();
    };
    EXPECT_THROW(run_sync(network->run(Json::array({user("oi")}))), core::KeyError);
    EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------------------------
// Per-client configuration snapshot

TEST_F(NetworkTest, SnapshotOfAClientWithoutFilesIsTheDefaultsWithTheCallersPrefix) {
    // No factory runs in this test, so the template manager has to be pointed at the temporary
    // root by hand before the snapshot reads from it.
    templates::configure_template_manager(root(), "acme");
    const detail::AgentConfigs snap = _load_agent_configs("acme", {.feedback_protocol_prefix = "SUP"});
    EXPECT_EQ(snap.flow_template, "");
    EXPECT_EQ(snap.interview_questions, "");
    EXPECT_EQ(snap.answer_template, "");
    // Settings where "not configured" must differ from an empty value are optionals and come back
    // unset, while plain texts come back empty.
    EXPECT_FALSE(snap.answer_context_defaults);
    EXPECT_EQ(snap.usage_description, "");
    EXPECT_FALSE(snap.rag_max_results);
    EXPECT_FALSE(snap.embeddings_path);
    EXPECT_FALSE(snap.has_embeddings);
    EXPECT_TRUE(snap.knowledge_documents.empty());
    // With no feedback file the caller's prefix is kept, and when the caller gives none either the
    // result is "TKT", as the last line of this test shows.
    EXPECT_EQ(snap.feedback_protocol_prefix, "SUP");
    EXPECT_EQ(snap.feedback_email_config, Json::object());
    EXPECT_FALSE(snap.feedback_ticket_types);
    EXPECT_EQ(_load_agent_configs("acme").feedback_protocol_prefix, "TKT");
}

TEST_F(NetworkTest, SnapshotReadsTheSevenFiles) {
    // The doubled backslash leaves \n in the YAML text, and inside double quotes YAML turns that
    // into a line break. The template is therefore expected as two lines.
    write("acme", "flow_config.yaml", "template: \"1. Pedidos\\n2. Trocas\"\nkeywords: \"pedido, troca\"\n");
    write("acme", "interview_config.yaml", "questions:\n  - Qual o número do pedido?\n");
    write("acme", "confirmation_config.yaml", "about: Confirmações\ntemplate: Confirme {x}\nformat: curto\n");
    write("acme", "answer_config.yaml",
          "template: Responda com base nos dados.\ncontext_defaults:\n  values:\n    loja: Centro\n"
          "  announce_template: \"Considerando {valor}\"\n");
    write("acme", "usage_config.yaml", "description: Loja online\nhow_to_order: Pelo site\n");
    write("acme", "knowledge_config.yaml", "about: Manuais\nembeddings_path: \"\"\n");
    // The ticket types are written as mappings with a name, and the snapshot keeps just the names,
    // in file order.
    write("acme", "feedback_config.yaml",
          "protocol_prefix: ACM\nemail:\n  brand_name: Acme\nticket_types:\n  - name: duvida\n  - name: elogio\n");
    templates::configure_template_manager(root(), "acme");
    // The caller passes a prefix that differs from the file's, so the check further down can show
    // which of the two was used.
    const detail::AgentConfigs snap = _load_agent_configs("acme", {.feedback_protocol_prefix = "SUP"});
    EXPECT_EQ(snap.flow_template, "1. Pedidos\n2. Trocas");
    EXPECT_EQ(snap.flow_keywords, "pedido, troca");
    // The question is searched for inside a larger text, because the list from the file is stored
    // as formatted text rather than as separate entries.
    EXPECT_THAT(snap.interview_questions, HasSubstr("Qual o número do pedido?"));
    EXPECT_EQ(snap.confirmation_about, "Confirmações");
    EXPECT_EQ(snap.confirmation_template, "Confirme {x}");
    EXPECT_EQ(snap.confirmation_format, "curto");
    EXPECT_EQ(snap.answer_template, "Responda com base nos dados.");
    ASSERT_TRUE(snap.answer_context_defaults);
    EXPECT_EQ(snap.answer_context_defaults->values, Json({{"loja", "Centro"}}));
    EXPECT_EQ(snap.usage_description, "Loja online");
    EXPECT_EQ(snap.usage_how_to_order, "Pelo site");
    EXPECT_EQ(snap.knowledge_about, "Manuais");
    EXPECT_FALSE(snap.rag_max_results);            // no rag_config
    EXPECT_FALSE(snap.rag_similarity_threshold);
    EXPECT_FALSE(snap.embeddings_path);            // empty text is no path
    EXPECT_EQ(snap.feedback_protocol_prefix, "ACM");   // the file wins over the caller
    EXPECT_EQ(snap.feedback_email_config, Json({{"brand_name", "Acme"}}));
    EXPECT_EQ(snap.feedback_ticket_types, (std::optional<std::vector<std::string>>({"duvida", "elogio"})));
}

TEST_F(NetworkTest, SnapshotTakesRagSettingsAndTheDocumentFolder) {
    write("acme", "docs/manual.txt", "Manual do produto.");
    // This file sets what the preceding test leaves out: search limits, a folder for embeddings
    // and a listed document that exists on disk.
    write("acme", "knowledge_config.yaml",
          "rag_config:\n  max_results: 4\n  similarity_threshold: 0.25\nembeddings_path: docs\n"
          "documents:\n  - path: docs/manual.txt\n    title: Manual\n");
    templates::configure_template_manager(root(), "acme");
    const detail::AgentConfigs snap = _load_agent_configs("acme");
    EXPECT_EQ(snap.rag_max_results, std::optional<int>(4));
    EXPECT_EQ(snap.rag_similarity_threshold, std::optional<double>(0.25));
    // The path is kept as written in the file, relative and not joined to the client's folder, so
    // whoever uses it has to resolve it.
    EXPECT_EQ(snap.embeddings_path, std::optional<std::filesystem::path>("docs"));
    EXPECT_TRUE(snap.has_embeddings);
    ASSERT_EQ(snap.knowledge_documents.size(), 1u);
    EXPECT_EQ(snap.knowledge_documents[0].title, "Manual");
    EXPECT_THAT(snap.data_sources_description, HasSubstr("Manual"));
}

TEST_F(NetworkTest, SnapshotFailsOnAMalformedFileAfterTheEarlierOnesLoaded) {
    // The flow file is valid and the usage file has an unclosed bracket. A loader that stopped
    // after the first file, or swallowed later errors, would not throw here.
    write("acme", "flow_config.yaml", "template: Menu\n");
    write("acme", "usage_config.yaml", "description: [não fechada\n");
    templates::configure_template_manager(root(), "acme");
    EXPECT_THROW(_load_agent_configs("acme"), templates::TemplateError);
}

// ---------------------------------------------------------------------------------
// Agent builder context

AgentBuilderContextOptions context_options(const std::filesystem::path& root) {
    // Sets just the client and the root. The tests below change one or two fields from this base,
    // so what they observe comes from those fields.
    return AgentBuilderContextOptions{.client = "acme", .templates_root = root};
}

TEST_F(NetworkTest, ContextIgnoresTheStyleFileWhenAskedTo) {
    write("acme", "style_config.yaml", "global: [não é um mapa\n");   // would fail if read
    templates::configure_template_manager(root(), "acme");
    auto options = context_options(root());
    options.load_style_from_template = false;
    // Constructing the context must succeed although the style file is malformed, which proves
    // that the file was not opened.
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(ctx.style_for("answer"), "");
    options.load_style_from_template = true;
    // The braces matter: with parentheses the statement would declare a new variable named options
    // instead of building a context from the existing one. A broken style file is an error here,
    // unlike a broken provider file, which is logged and passed over.
    EXPECT_THROW(detail::AgentBuilderContext{options}, templates::TemplateError);
}

TEST_F(NetworkTest, ContextMergesExplicitStylesOverTheStyleFile) {
    // Answer has an entry with just a tone and flow has one with just a reply length, so the
    // merged result shows for each field whether it came from the agent's entry or from the global
    // one.
    write("acme", "style_config.yaml",
          "global:\n  tone: acolhedor\n  language_style: formal\n  custom_rules: Regra global\n"
          "agents:\n  answer:\n    tone: técnico\n  flow:\n    response_length: conciso\n");
    templates::configure_template_manager(root(), "acme");

    detail::AgentBuilderContext from_file(context_options(root()));
    // Agent fields over global fields, field by field.
    EXPECT_EQ(from_file.style_for("answer"),
              (AgentStyle{.tone = "técnico", .language_style = "formal", .custom_rules = "Regra global"})
                  .build_style_prompt());
    // Usage has no entry of its own and takes the global fields unchanged.
    EXPECT_EQ(from_file.style_for("usage"),
              (AgentStyle{.tone = "acolhedor", .language_style = "formal", .custom_rules = "Regra global"})
                  .build_style_prompt());

    auto options = context_options(root());
    options.global_style = AgentStyle{.tone = "direto"};                       // replaces the file's whole
    // The explicit entry takes the place of the file's entry for answer, so the file's tone
    // "técnico" is gone. Answer then has its rule from this entry and its tone "direto" from the
    // explicit global style.
    options.agent_styles = AgentStyleMap{{"answer", AgentStyle{.custom_rules = "Só fatos"}}};
    detail::AgentBuilderContext ctx(options);
    // Neither the formal language nor the rule from the file's global block is left: an explicit
    // global style is not merged with the file's field by field.
    EXPECT_EQ(ctx.style_for("usage"), AgentStyle{.tone = "direto"}.build_style_prompt());
    EXPECT_EQ(ctx.style_for("answer"), (AgentStyle{.tone = "direto", .custom_rules = "Só fatos"}).build_style_prompt());
    // The file's entry for flow stays.
    EXPECT_EQ(ctx.style_for("flow"),
              (AgentStyle{.tone = "direto", .response_length = "conciso"}).build_style_prompt());
}

TEST_F(NetworkTest, ContextWithoutAnyStyleGivesEmptyText) {
    // There is neither a style file nor an explicit style, and the result is an empty text without
    // the heading, so it can be appended to instructions without a trace.
    detail::AgentBuilderContext ctx(context_options(root()));
    EXPECT_EQ(ctx.style_for("answer"), "");
    auto options = context_options(root());
    // With no global style, an entry for one agent stays with that agent. Flow gets its text and
    // answer still gets nothing.
    options.agent_styles = AgentStyleMap{{"flow", AgentStyle{.tone = "calmo"}}};
    detail::AgentBuilderContext only_agent(options);
    EXPECT_EQ(only_agent.style_for("flow"), AgentStyle{.tone = "calmo"}.build_style_prompt());
    EXPECT_EQ(only_agent.style_for("answer"), "");
}

TEST_F(NetworkTest, ContextModelsExplicitOverFileThenDefaultReadAtCallTime) {
    write("acme", "provider_config.yaml", "agent_models:\n  answer: modelo-a\n  flow: modelo-b\n");
    templates::configure_template_manager(root(), "acme");
    auto options = context_options(root());
    // Answer has a model both here and in the file, flow has one just in the file, and usage has
    // none. The three lookups below thus take three different routes.
    options.agent_models = AgentModelMap{{"answer", "modelo-c"}};
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(std::get<std::string>(ctx.model_for("answer")), "modelo-c");
    EXPECT_EQ(std::get<std::string>(ctx.model_for("flow")), "modelo-b");
    // The default changes after the context was built, and the next lookup already returns the new
    // name. A caller that needs a stable default has to keep the value itself.
    config::get_config().default_model = "modelo-padrao";
    EXPECT_EQ(std::get<std::string>(ctx.model_for("usage")), "modelo-padrao");
    // The merged map lists the two agents that were configured. Usage is missing because its
    // default is found at lookup time and not stored.
    EXPECT_THAT(ctx.agent_models().keys(), ElementsAre("answer", "flow"));
}

TEST_F(NetworkTest, ContextBuildsProviderModelsAndLogsTheOnesThatFail) {
    // The key is looked up under the provider's name in capitals followed by _API_KEY. The
    // provider "custom" finds this one, while "semchave" has no variable and no key in its
    // configuration, so its model cannot be built.
    env.set("CUSTOM_API_KEY", "sk-custom");
    auto options = context_options(root());
    // Both agents also have a model name. For knowledge the provider succeeds and the name is not
    // used, and for flow the provider fails and the name becomes the fallback.
    options.agent_models = AgentModelMap{{"knowledge", "nome-ignorado"}, {"flow", "modelo-flow"}};
    options.agent_providers = AgentProviderMap{
        {"knowledge", ProviderConfig{.provider = "custom", .model = "llama-3", .base_url = "http://127.0.0.1:9/v1"}},
        {"flow", ProviderConfig{.provider = "semchave", .model = "x"}},
    };
    // The capture starts before the context exists, so it sees a message whether it is logged
    // while the context is built or during a lookup.
    testing::LogCapture logs;
    detail::AgentBuilderContext ctx(options);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<runtime::Model>>(ctx.model_for("knowledge")));
    // The failed build falls back to the model name; the provider is still reported.
    EXPECT_EQ(std::get<std::string>(ctx.model_for("flow")), "modelo-flow");
    EXPECT_EQ(ctx.provider_for("flow"), std::optional<std::string>("semchave"));
    EXPECT_FALSE(ctx.provider_for("answer"));
    EXPECT_FALSE(ctx.provider_config_for("answer"));
    const auto errors = logs.records("vendrask.network", core::logging::ERROR);
    // There is one record for the one failing provider, although model_for is asked about both
    // agents afterwards. It carries the exception, so the cause is in the log as well as the agent
    // and provider.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              "Failed to build model for agent 'flow' with provider 'semchave'. Falling back to default model.");
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(NetworkTest, ContextLogsAProviderFileThatFailsAndGoesOn) {
    // An unclosed list makes the file malformed. The context is still built, the failure is logged
    // with its exception, and models given by the caller keep working.
    write("acme", "provider_config.yaml", "agent_models: [1, 2\n");
    templates::configure_template_manager(root(), "acme");
    auto options = context_options(root());
    options.agent_models = AgentModelMap{{"answer", "modelo-c"}};
    testing::LogCapture logs;
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(std::get<std::string>(ctx.model_for("answer")), "modelo-c");
    const auto errors = logs.records("vendrask.network", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "provider_config.yaml for client 'acme' failed to load; using default model.");
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(NetworkTest, ContextSingleReplyAndFullInstructions) {
    auto options = context_options(root());
    options.global_single_reply = true;
    // The entry turns the reply limit off for one agent while the global flag turns it on, so an
    // agent's own false wins over a global true.
    options.single_reply_agents = SingleReplyMap{{"answer", false}};
    options.conditional_prompts = ConditionalPromptMap{{"answer", {models::FilteredPromptSection{.content = "VIP"}}}};
    options.global_style = AgentStyle{.tone = "calmo"};
    detail::AgentBuilderContext ctx(options);
    EXPECT_FALSE(ctx.single_reply_for("answer"));
    EXPECT_TRUE(ctx.single_reply_for("flow"));
    // Style text comes first and the conditional section follows after a blank line. The section
    // has no filter, so it applies although no user context was given.
    EXPECT_EQ(ctx.full_instructions("answer"), ctx.style_for("answer") + "\n\nVIP");
    EXPECT_EQ(ctx.full_instructions("flow"), ctx.style_for("flow"));

    auto plain = context_options(root());
    // An empty map names no agent, and the global flag keeps its default, so the lookup ends in
    // false.
    plain.single_reply_agents = SingleReplyMap{};
    plain.conditional_prompts = ConditionalPromptMap{{"answer", {models::FilteredPromptSection{.content = "VIP"}}}};
    detail::AgentBuilderContext no_style(plain);
    EXPECT_FALSE(no_style.single_reply_for("flow"));
    // The separating blank line is there even when no style precedes the section, because the
    // result is meant to be joined to an agent's base instructions.
    EXPECT_EQ(no_style.full_instructions("answer"), "\n\nVIP");
}

// ---------------------------------------------------------------------------------
// Standard build: options, gates and client configuration

TEST_F(NetworkTest, ARecordWithoutRootFailsBeforeTouchingTheTemplateLoader) {
    NetworkConfig config;
    config.templates_root.reset();
    StandardNetworkOptions options;
    options.config = config;
    try {
        // Calls the factory directly, since build() would supply a root and the error could not
        // occur.
        create_standard_network(options);
        FAIL() << "no error";
    } catch (const core::TypeError& e) {
        EXPECT_STREQ(e.what(), "templates_root is required: pass it directly or via NetworkConfig.");
    }
    // The loader's root is still the "." left by the fixture's reset, so the refusal came before
    // process-wide state was changed.
    EXPECT_EQ(templates::get_templates_root(), std::filesystem::path("."));
}

TEST_F(NetworkTest, UserContextGate) {
    const std::string message =
        "Filtros de acesso estao configurados (agent_filters, access_config.yaml ou filtered_tools), mas "
        "user_context nao foi fornecido. Em producao, passe user_context por request ou use user_loader que "
        "retorna contexto. Defina VENDRASK_REQUIRE_USER_CONTEXT=1 ou require_user_context_when_filtered=True "
        "para exigir contexto quando ha filtros.";
    // The same filter serves the rows that need one. Its role is also the one given to the user at
    // the end of this test.
    const AgentFilterMap filters{{"knowledge", models::AccessFilter{.allowed_roles = {"staff"}}}};
    struct Case {
        const char* label;
        // An unset value means the variable is absent. An unset option in the next field means the
        // caller left the decision to the environment, which is not the same as passing false.
        std::optional<std::string> env_value;
        std::optional<bool> option;
        bool with_filters;
        bool with_filtered_tools;
        bool with_conditional_prompts;
        bool expect_error;
    };
    // The value from the environment is trimmed and compared without regard to case, so "  Yes  "
    // switches the gate on, but "on" is not an accepted word. A passed option decides alone, in
    // both directions. Filtered tools count as access filters and conditional prompts do not,
    // which the sixth and seventh rows show with the same setting.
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
        // Both branches are needed because the variable outlives a pass of the loop: a row without
        // a value would otherwise inherit the one before it.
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
                // ADD_FAILURE records the problem and goes on, so one bad row does not keep the
                // others from being tested.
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
    StandardNetworkOptions with_user;
    with_user.agent_filters = filters;
    // The user holds the role the filter asks for, but the gate is satisfied by having a context
    // at all. Whether the agent is then built is decided separately.
    with_user.user_context = models::UserContext{.user_id = "u1", .roles = {"staff"}};
    EXPECT_NO_THROW(build(with_user));
    StandardNetworkOptions with_loader;
    with_loader.agent_filters = filters;
    with_loader.user_loader = [](const Json&) { return std::optional<models::UserContext>(); };
    EXPECT_THROW(build(with_loader), core::ValueError);
}

TEST_F(NetworkTest, AnAccessFileWithOnlyToolAccessCountsAsFilters) {
    // The file has a rule for a single tool and no agent filters, and the rule concerns
    // scheduling, which this build does not include. It still counts as access control, so the
    // gate asks for a user.
    write("acme", "access_config.yaml", "tool_access:\n  scheduling:\n    cancel_appointment:\n      denied_roles: [guest]\n");
    StandardNetworkOptions options;
    options.require_user_context_when_filtered = true;
    EXPECT_THROW(build(options), core::ValueError);
}

// The gate reports exactly when the triage agent gets no scope guardrail, whatever key
// the client used for its scope.
TEST_F(NetworkTest, GuardrailsGateAgreesWithTheTriageAgentsGuardrails) {
    const std::string message =
        "VENDRASK_REQUIRE_GUARDRAILS ativo: guardrails_config.yaml nao encontrado ou sem escopo para Triage "
        "(agent_scopes.triage_agent.about). Configure guardrails para producao.";
    struct Case {
        const char* label;
        std::optional<std::string> file;   // none: no guardrails file
        bool guarded;
    };
    // Two spellings of the key are accepted, triage_agent and the display name. A shorter key or
    // one that merely contains "triage" does not match, and an about text of blanks counts as
    // missing. A near match must not stand in for the blank scope either.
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
        // The preceding row may have left a file, and a row without one must start clean. Removing
        // a file that does not exist is not an error.
        std::filesystem::remove(root() / "acme" / "guardrails_config.yaml");
        if (c.file) write("acme", "guardrails_config.yaml", *c.file);
        testing::LogCapture logs;
        // This gate reports through the log and still returns a network, while the user-context
        // gate throws. That is why the rows inspect messages instead of catching errors.
        auto network = build(gate_on);
        // The agent's own guardrail list is compared with the expectation first, so the table ties
        // the message to what the agent really received and not to the file's contents alone.
        EXPECT_EQ(!network->triage->input_guardrails.empty(), c.guarded);
        EXPECT_EQ(logs.messages("vendrask.network", core::logging::ERROR),
                  c.guarded ? std::vector<std::string>{} : std::vector<std::string>{message});
    }
}

TEST_F(NetworkTest, GuardrailsGateIsOffByDefaultAndTheEnvironmentTurnsItOn) {
    // The file exists but defines no scope, so the gate would complain if it were on. The first
    // build staying quiet shows that it is off by default.
    write("acme", "guardrails_config.yaml", "agent_scopes: {}\n");
    testing::LogCapture logs;
    build();
    EXPECT_TRUE(logs.messages("vendrask.network", core::logging::ERROR).empty());
    env.set("VENDRASK_REQUIRE_GUARDRAILS", "yes");
    build();
    // One capture spans the three builds, so the count is a running total: none after the first,
    // one after the second, and still one after the third, where the explicit false overrides the
    // environment.
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::ERROR).size(), 1u);
    StandardNetworkOptions gate_off;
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
    // Disabling flow is half of the condition. The builds in other tests that keep flow and have
    // no routing rules expect no such warning.
    no_flow.include_flow = false;
    {
        testing::LogCapture logs;
        build(no_flow);
        EXPECT_EQ(logs.messages("vendrask.network", core::logging::WARNING), std::vector<std::string>{warning});
    }
    // A default agent alone is enough to silence the warning; a priority order is not needed as
    // well.
    write("acme", "triage_config.yaml", "routing_rules:\n  default_agent: Knowledge Agent\n");
    {
        testing::LogCapture logs;
        build(no_flow);
        EXPECT_TRUE(logs.messages("vendrask.network", core::logging::WARNING).empty());
    }
}

TEST_F(NetworkTest, TriageTextsFromTheFileApplyOnlyWhereTheOptionIsNone) {
    // The file sets all three texts, so the second build can leave one of them to the file while
    // overriding the other two.
    write("acme", "triage_config.yaml",
          "custom_prompt: Instruções do arquivo.\ncustom_prompt_prefix: PREFIXO\ncustom_prompt_suffix: SUFIXO\n");
    auto from_file = build();
    // The prefix and the instructions are joined by a blank line, which makes this check cover
    // their order too.
    EXPECT_THAT(from_file->triage->instructions_text(), ::testing::StartsWith("PREFIXO\n\nInstruções do arquivo."));
    EXPECT_THAT(from_file->triage->instructions_text(), HasSubstr("\n\nSUFIXO"));

    StandardNetworkOptions options;
    options.triage_custom_prompt_prefix = "";          // explicit empty text wins
    options.triage_custom_instructions = "Minhas instruções.";
    auto explicit_network = build(options);
    // The text begins directly with the instructions. An empty prefix thus removes the file's
    // prefix and leaves no blank lines behind, while the suffix, for which no option was passed,
    // still comes from the file.
    EXPECT_THAT(explicit_network->triage->instructions_text(), ::testing::StartsWith("Minhas instruções."));
    EXPECT_THAT(explicit_network->triage->instructions_text(), HasSubstr("\n\nSUFIXO"));
}

TEST_F(NetworkTest, AParallelClientIsRefusedByTheStandardFactory) {
    // The client is "demo" because build() replaces just the name "standard". The declaration is
    // complete for a parallel network, so the refusal is about the kind of network and not about a
    // faulty file.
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
    // A missing file and the word sequential are quiet. Other unknown words build the same
    // sequential network with a warning, unlike "parallel", which is refused with an error.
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
        EXPECT_TRUE(network->triage);
        const auto warnings = logs.messages("vendrask.network", core::logging::WARNING);
        if (!c.warned) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        // The warning names the full path of the file, so someone with many clients can find the
        // one to correct.
        EXPECT_THAT(warnings[0], HasSubstr((root() / "acme" / "multiagent_config.yaml").string()));
        // Cuts the value out of the file text: "network_type: " is 14 characters and the line
        // break is one more. For "network_type: paralel\n", with 22 characters, substr(14, 7)
        // gives "paralel".
        EXPECT_THAT(warnings[0], HasSubstr("network_type='" + c.file->substr(14, c.file->size() - 15) + "'"));
    }
}

TEST_F(NetworkTest, UnsupportedCustomToolKeysAreWarnedAndIgnored) {
    StandardNetworkOptions options;
    // "Flow" is refused because keys are case-sensitive and the valid one is "flow". Both bad keys
    // go into a single warning, sorted by character code, so the capital comes first.
    options.custom_tools = CustomToolsMap{{"farewell", {tool("adeus_tool")}}, {"Flow", {tool("flow_tool")}}};
    testing::LogCapture logs;
    auto network = build(options);
    const auto warnings = logs.records("vendrask.network", core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "create_standard_network: custom_tools has unsupported agent key(s) ['Flow', 'farewell'] — those "
              "tools are ignored. Valid keys: ['answer', 'confirmation', 'escalation', 'feedback', 'flow', "
              "'interview', 'knowledge', 'onboarding', 'scheduling', 'triage', 'usage']. Note: 'farewell' is "
              "intentionally tool-less (issue #228) and cannot receive custom_tools.");
    // The warning says the tools are ignored, and this confirms that neither of them ended up on
    // some agent anyway.
    for (const auto& a : network->get_all_agents()) {
        for (const auto& t : a->tools) EXPECT_TRUE(t->name != "adeus_tool" && t->name != "flow_tool") << a->name;
    }
}

TEST_F(NetworkTest, AnUnsafeClientKeyIsRefused) {
    // The key names a folder under the templates root. A parent step, a nested path or an absolute
    // path would lead away from that one folder, so the build refuses them before it reads files
    // there.
    for (const std::string client : {"../outro", "a/b", "..", "/abs"}) {
        StandardNetworkOptions options;
        options.client = client;
        EXPECT_THROW(build(options), core::ValueError) << client;
    }
}

// ---------------------------------------------------------------------------------
// Standard build: agent construction

TEST_F(NetworkTest, TheDefaultBuildHasTheDefaultRoles) {
    auto network = build();
    // The list follows role order, which is not the order of triage's handoffs: knowledge comes
    // before confirmation here and after it there.
    EXPECT_THAT(names_of(network->get_all_agents()),
                ElementsAre("Triage Agent", "Flow Agent", "Interview Agent", "Answer Agent", "Knowledge Agent",
                            "Confirmation Agent", "Usage Agent", "Escalation Agent", "Feedback Agent",
                            "Farewell Agent"));
    EXPECT_FALSE(network->onboarding);
    EXPECT_FALSE(network->scheduling);
    EXPECT_EQ(network->current_client, "acme");
    EXPECT_EQ(network->templates_root, std::optional<std::filesystem::path>(root()));
    // A build also sets the template loader's default client for the whole process. Later calls
    // see it until the fixture resets it.
    EXPECT_EQ(templates::get_default_client(), "acme");
}

TEST_F(NetworkTest, AnAgentTheAccessRulesRefuseIsNotBuilt) {
    StandardNetworkOptions options;
    options.agent_filters = AgentFilterMap{{"knowledge", models::AccessFilter{.allowed_roles = {"staff"}}}};
    // The user's one role is not among the allowed ones, so the knowledge slot stays empty while
    // the unfiltered answer agent is built. The same options with a staff user build it, so the
    // role makes the difference.
    options.user_context = models::UserContext{.user_id = "u1", .roles = {"cliente"}};
    auto network = build(options);
    EXPECT_FALSE(network->knowledge);
    EXPECT_TRUE(network->answer);
    options.user_context = models::UserContext{.user_id = "u2", .roles = {"staff"}};
    EXPECT_TRUE(build(options)->knowledge);
}

// The caller's scheduling tools replace the factory's and skip the explicit filtered
// tools, but the client's tool_access rules hold for them as for every other tool.
TEST_F(NetworkTest, SchedulingCustomToolsSkipFilteredToolsButObeyTheClientsRules) {
    // One restricted tool is named for scheduling and one for answer, so the same rule can be
    // compared on both agents.
    write("acme", "access_config.yaml",
          "tool_access:\n  scheduling:\n    meu_agendamento:\n      allowed_roles: [admin]\n"
          "  answer:\n    minha_resposta:\n      allowed_roles: [admin]\n");
    StandardNetworkOptions options;
    options.include_scheduling = true;
    options.custom_tools = CustomToolsMap{{"scheduling", {tool("meu_agendamento"), tool("agenda_livre")}},
                                          {"answer", {tool("minha_resposta"), tool("livre")}}};
    // This tool has no filter of its own, and still it appears in neither result below. It is left
    // out because the caller gave scheduling a list of its own.
    options.filtered_tools = FilteredToolMap{{"scheduling", {models::FilteredTool{.tool = tool("extra")}}}};
    options.user_context = models::UserContext{.user_id = "u1", .roles = {"cliente"}};
    auto network = build(options);
    ASSERT_TRUE(network->scheduling);
    // The restricted tool is gone for the plain user and the free one stays. The check is on the
    // whole list, so it also shows that no factory tool was mixed in.
    EXPECT_THAT(tool_names(network->scheduling->tools), ElementsAre("agenda_livre"));
    EXPECT_THAT(tool_names(network->answer->tools), ElementsAre("livre"));
    options.user_context = models::UserContext{.user_id = "u2", .roles = {"admin"}};
    network = build(options);
    // For the admin both tools are present in the order in which the caller gave them.
    EXPECT_THAT(tool_names(network->scheduling->tools), ElementsAre("meu_agendamento", "agenda_livre"));
    EXPECT_THAT(tool_names(network->answer->tools), ElementsAre("minha_resposta", "livre"));

    // Without a scheduling entry the factory installs its own tools.
    StandardNetworkOptions standard_tools;
    standard_tools.include_scheduling = true;
    auto with_defaults = build(standard_tools);
    EXPECT_FALSE(with_defaults->scheduling->tools.empty());
}

// tool_access rules reach the tools the factories make themselves, not only custom ones.
TEST_F(NetworkTest, ToolAccessRulesApplyToTheFactoriesOwnTools) {
    write("acme", "access_config.yaml",
          "tool_access:\n"
          "  feedback:\n    criar_ticket: {allowed_roles: [staff]}\n"
          "  escalation:\n    registrar_escalacao: {denied_roles: [guest]}\n"
          "  scheduling:\n    cancel_appointment: {denied_roles: [guest]}\n"
          "  knowledge:\n    go_to_rag: {allowed_roles: [staff]}\n");
    // The knowledge agent gets its search tool when there is a document to search, so this file
    // and the manual have to exist or the rule for go_to_rag would have nothing to act on.
    write("acme", "knowledge_config.yaml", "documents:\n  - manual.md\n");
    write("acme", "manual.md", "Trocas em até 30 dias.\n");
    struct Case {
        const char* label;
        std::optional<models::UserContext> user;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // With no user context both kinds of rule refuse the tool. That includes a rule that merely
    // denies guests, because it is not known that the caller is not one. Tools without a rule
    // remain available to an unknown user.
    const std::vector<Case> cases = {
        {"guest", models::UserContext{.user_id = "g", .roles = {"guest"}}, {"list_available_slots"},
         {"criar_ticket", "registrar_escalacao", "cancel_appointment", "go_to_rag"}},
        {"staff", models::UserContext{.user_id = "s", .roles = {"staff"}},
         {"criar_ticket", "registrar_escalacao", "cancel_appointment", "go_to_rag"}, {}},
        {"unknown user", std::nullopt, {"enviar_email_confirmacao", "list_available_slots"},
         {"criar_ticket", "registrar_escalacao", "cancel_appointment", "go_to_rag"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StandardNetworkOptions options;
        options.include_scheduling = true;
        options.user_context = c.user;
        auto network = build(options);
        // The names are pooled over the agents, since the rows ask whether a tool can be reached
        // in the network and not which agent holds it.
        std::vector<std::string> all;
        for (const auto& a : network->get_all_agents())
            for (const auto& t : a->tools) all.push_back(t->name);
        for (const auto& name : c.present) EXPECT_THAT(all, ::testing::Contains(name));
        for (const auto& name : c.absent) EXPECT_THAT(all, ::testing::Not(::testing::Contains(name)));
    }
}

TEST_F(NetworkTest, ToolAccessRulesThatCanNeverApplyAreWarned) {
    // Three situations are mixed: a misspelt tool beside its correct spelling, an agent key that
    // does not exist, and a valid key whose agent is not built. The first two can never take
    // effect and are reported; the third may apply in another build.
    write("acme", "access_config.yaml",
          "tool_access:\n"
          "  feedback:\n    criar_tiket: {allowed_roles: [staff]}\n    criar_ticket: {allowed_roles: [staff]}\n"
          "  agendamento:\n    cancel_appointment: {denied_roles: [guest]}\n"
          "  scheduling:\n    cancel_appointment: {denied_roles: [guest]}\n");
    testing::LogCapture logs;
    StandardNetworkOptions options;
    options.user_context = models::UserContext{.user_id = "s", .roles = {"staff"}};
    build(options);   // scheduling not built: its rule is silent
    const auto warnings = logs.messages("vendrask.network", core::logging::WARNING);
    // The unknown agent is reported before the unknown tool. The correctly spelt rule beside the
    // misspelt one is not named in the message.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], HasSubstr("'agendamento'"));
    EXPECT_THAT(warnings[1], ::testing::StartsWith("access_config.yaml: tool_access for agent 'feedback' names "
                                                   "tool(s) ['criar_tiket'] that the agent does not have"));
}

TEST_F(NetworkTest, AgentsReceiveTheirTextsFromTheClientFiles) {
    // The markers are capital words that the built-in instructions are unlikely to contain, so
    // finding one means that it came from the file.
    write("acme", "flow_config.yaml", "template: \"MENU-DE-TOPICOS\"\n");
    write("acme", "interview_config.yaml", "questions: \"PERGUNTA-CONFIGURADA\"\n");
    write("acme", "usage_config.yaml", "description: DESCRICAO-DE-USO\ninstructions: INSTRUCAO-DE-USO\n");
    write("acme", "escalation_config.yaml",
          "channels:\n  phone:\n    enabled: true\n    number: \"0800 123\"\n    hours: 8h-18h\n"
          "instructions: INSTRUCAO-DE-ESCALONAMENTO\n");
    StandardNetworkOptions options;
    // This text serves as the fallback for the channels. It is set in both builds, so whether it
    // appears depends on the file alone.
    options.escalation_channels = "CANAL-DE-RESERVA";
    auto network = build(options);
    EXPECT_THAT(network->flow->instructions_text(), HasSubstr("MENU-DE-TOPICOS"));
    // The interview agent's template is the flow template.
    EXPECT_THAT(network->interview->instructions_text(), HasSubstr("MENU-DE-TOPICOS"));
    EXPECT_THAT(network->interview->instructions_text(), HasSubstr("PERGUNTA-CONFIGURADA"));
    EXPECT_THAT(network->usage->instructions_text(), HasSubstr("DESCRICAO-DE-USO"));
    EXPECT_THAT(network->usage->instructions_text(), HasSubstr("INSTRUCAO-DE-USO"));
    const std::string escalation = network->escalation->instructions_text();
    // Number and hours are formatted into one line by the build, so the expected text is not found
    // in this form in the file.
    EXPECT_THAT(escalation, HasSubstr("Telefone: 0800 123 (8h-18h)"));
    EXPECT_THAT(escalation, ::testing::Not(HasSubstr("CANAL-DE-RESERVA")));
    EXPECT_THAT(escalation, HasSubstr("INSTRUCAO-DE-ESCALONAMENTO"));

    // Without enabled channels in the file the option's text is the fallback.
    write("acme", "escalation_config.yaml", "channels:\n  phone:\n    enabled: false\n");
    EXPECT_THAT(build(options)->escalation->instructions_text(), HasSubstr("CANAL-DE-RESERVA"));
}

// Each value a client file gives an agent reaches that agent: a distinct marker per
// setting, looked for in the right agent's instructions or tools.
TEST_F(NetworkTest, EveryClientFileSettingReachesItsAgent) {
    // Says how the marker is checked: in the instructions, as a tool the agent must or must not
    // have, or in the result of running the document search.
    enum class Where { INSTRUCTIONS, HAS_TOOL, LACKS_TOOL, DOCUMENT_SEARCH };
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;   // file name -> content
        std::string role;
        Where where;
        std::string marker;
        std::string absent = {};   // DOCUMENT_SEARCH: a text the search must not return
    };
    // Search rows use the question "prazo de trocas". The first document has both of its key words
    // and the second just one, so the first matches better. A limit of one result or a threshold
    // of 1.0 leaves the second out, and with the default settings both come back. The last of
    // these rows therefore looks for the second document's marker.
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
        // A fresh client folder per row, cliente0, cliente1 and so on, keeps one row's files from
        // reaching the next without having to delete anything.
        const std::string client = "cliente" + std::to_string(index++);
        for (const auto& [file, content] : c.files) write(client, file, content);
        StandardNetworkOptions options;
        options.client = client;
        // Scheduling is switched on in every row because some of them look at that agent; the
        // others are not affected by it.
        options.include_scheduling = true;
        auto network = build(options);
        AgentPtr target = network->agent_for(c.role);
        // An ASSERT ends the whole test and not just this row, but going on with a null pointer
        // would crash.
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
                // The second check keeps the first one honest: an agent with no tools at all would
                // also lack the marker.
                EXPECT_THAT(tool_names(target->tools), ::testing::Contains("list_available_slots"));
                break;
            case Where::DOCUMENT_SEARCH: {
                ToolPtr search;
                for (const auto& t : target->tools)
                    if (t->name == "go_to_rag") search = t;
                // The loop leaves the pointer empty when the agent has no search tool, so this has
                // to stand before the call.
                ASSERT_TRUE(search);
                runtime::RunContextWrapper context;
                // The tool is run directly with its JSON arguments and without a model in between,
                // so the result shows what the search settings let through.
                const std::string found = run_sync(search->invoke(context, R"({"question": "prazo de trocas"})"));
                EXPECT_THAT(found, HasSubstr(c.marker));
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
    // Just one agent gets the limit and the global flag is passed as false, so finding the suffix
    // on flow would mean that it spread.
    options.single_reply_agents = SingleReplyMap{{"answer", true}};
    options.global_single_reply = false;
    auto network = build(options);
    const std::string suffix(agents::factory::SINGLE_REPLY_SUFFIX);
    // The suffix has to be the last part of the text, after the style, not merely somewhere in it.
    EXPECT_THAT(network->answer->instructions_text(), ::testing::EndsWith(suffix));
    EXPECT_THAT(network->flow->instructions_text(), ::testing::Not(HasSubstr(suffix)));
    // The global tone has to reach the farewell and triage agents as well, so a factory that
    // forgets to append the style text is named here.
    for (const auto& a : network->get_all_agents())
        EXPECT_THAT(a->instructions_text(), HasSubstr("**Tom de conversa:** acolhedor.")) << a->name;
}

TEST_F(NetworkTest, TheTicketStoreFollowsTheClientsFeedbackSettings) {
    namespace storage = agents::feedback::storage;
    // The file gives a prefix and a brand name but no colour, while the options give a name and a
    // colour. The overlap on the name shows which source wins, and the colour shows the fallback.
    write("acme", "feedback_config.yaml", "protocol_prefix: ACM\nemail:\n  brand_name: Loja Acme\n");
    StandardNetworkOptions options;
    options.feedback_brand_name = "Nome Explícito";
    options.feedback_brand_color = "#112233";
    build(options);
    EXPECT_EQ(storage::_get_storage_path(), root() / "acme" / "tickets.json");
    EXPECT_EQ(storage::_protocol_prefix(), "ACM");
    EXPECT_EQ(storage::_email_config().at("brand_name"), "Loja Acme");   // the file wins
    EXPECT_EQ(storage::_email_config().at("brand_color"), "#112233");    // the option is the fallback
    // Neither the file nor the options set this message, so it is the built-in text.
    EXPECT_EQ(storage::_email_config().at("sla_message"), "Retornaremos em até 24h úteis.");

    StandardNetworkOptions explicit_path;
    // A path given by the caller is used as it is, in place of tickets.json in the client's
    // folder.
    explicit_path.feedback_storage_path = root() / "outro.json";
    build(explicit_path);
    EXPECT_EQ(storage::_get_storage_path(), root() / "outro.json");

    // A build without the feedback agent leaves the store as it was.
    StandardNetworkOptions no_feedback;
    no_feedback.include_feedback = false;
    // A different client makes the check meaningful: had this build touched the store, its path
    // would now lie in the folder of "beta".
    no_feedback.client = "beta";
    build(no_feedback);
    EXPECT_EQ(storage::_get_storage_path(), root() / "outro.json");
}

TEST_F(NetworkTest, OnboardingTakesItsFieldsFromTheFile) {
    StandardNetworkOptions options;
    options.include_onboarding = true;
    // Taken before the file exists, so the two texts come from builds that differ just in that
    // file. The text is copied out because the temporary network ends with this statement.
    const std::string without_file = build(options)->onboarding->instructions_text();
    write("acme", "onboarding_config.yaml",
          "required_fields:\n  - name: CPF-DO-CLIENTE\n    prompt: Peça o CPF\n    priority: 1\n");
    const std::string with_file = build(options)->onboarding->instructions_text();
    EXPECT_THAT(with_file, HasSubstr("CPF-DO-CLIENTE"));
    EXPECT_THAT(without_file, ::testing::Not(HasSubstr("CPF-DO-CLIENTE")));
}

TEST_F(NetworkTest, AProviderSettingGivesEveryRoleAModelObject) {
    // All roles use the provider "custom", so one variable serves them all.
    env.set("CUSTOM_API_KEY", "sk-custom");
    StandardNetworkOptions options;
    options.include_onboarding = true;
    options.include_scheduling = true;
    AgentProviderMap providers;
    // Goes over the role keys themselves, so a role added there is covered without editing the
    // loop.
    for (std::string_view key : ROLE_KEYS)
        providers.set(std::string(key), ProviderConfig{.provider = "custom", .model = "llama-3",
                                                       .base_url = "http://127.0.0.1:9/v1"});
    options.agent_providers = providers;
    auto network = build(options);
    // The ten default agents plus onboarding and scheduling make twelve. This keeps the loop below
    // from passing because an agent was not built.
    ASSERT_EQ(network->get_all_agents().size(), 12u);
    for (const auto& a : network->get_all_agents())
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<runtime::Model>>(a->model)) << a->name;
}

TEST_F(NetworkTest, AKnowledgeProviderWithoutKeyFailsTheBuild) {
    StandardNetworkOptions options;
    // Knowledge is treated more strictly than flow was in the context test: there a provider
    // without a key was logged and replaced by a name, here the build fails. The message also
    // gives the variable to set, made from the provider's name in capitals.
    options.agent_providers = AgentProviderMap{{"knowledge", ProviderConfig{.provider = "semchave", .model = "x"}}};
    try {
        build(options);
        FAIL() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "API key não encontrada para provider 'semchave'. Defina api_key no ProviderConfig ou a variável "
                  "de ambiente SEMCHAVE_API_KEY.");
    }
}

// ---------------------------------------------------------------------------------
// Standard build: wiring

TEST_F(NetworkTest, TheFullHandoffGraph) {
    StandardNetworkOptions options;
    // These two agents have to be asked for. Without them the triage list would be two entries
    // shorter and the shared check further down would dereference empty slots.
    options.include_onboarding = true;
    options.include_scheduling = true;
    auto n = build(options);
    EXPECT_THAT(names_of(n->triage->handoffs),
                ElementsAre("Flow Agent", "Interview Agent", "Confirmation Agent", "Knowledge Agent", "Usage Agent",
                            "Scheduling Agent", "Farewell Agent", "Onboarding Agent", "Escalation Agent",
                            "Feedback Agent"));
    EXPECT_THAT(names_of(n->flow->handoffs),
                ElementsAre("Interview Agent", "Triage Agent", "Escalation Agent", "Feedback Agent"));
    // Interview is the one agent besides farewell here that has no direct way back to triage; it
    // goes on to answer or knowledge, and those lead back.
    EXPECT_THAT(names_of(n->interview->handoffs),
                ElementsAre("Answer Agent", "Knowledge Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->answer->handoffs),
                ElementsAre("Triage Agent", "Confirmation Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->confirmation->handoffs), ElementsAre("Triage Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->knowledge->handoffs),
                ElementsAre("Triage Agent", "Flow Agent", "Escalation Agent", "Feedback Agent"));
    for (const auto& a : {n->usage, n->scheduling, n->onboarding})
        EXPECT_THAT(names_of(a->handoffs), ElementsAre("Triage Agent", "Escalation Agent", "Feedback Agent")) << a->name;
    // Escalation and feedback point at each other but not at themselves, so their lists are one
    // shorter than the shared one above.
    EXPECT_THAT(names_of(n->escalation->handoffs), ElementsAre("Triage Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->feedback->handoffs), ElementsAre("Triage Agent", "Escalation Agent"));
    EXPECT_TRUE(n->farewell->handoffs.empty());
}

TEST_F(NetworkTest, OnlyTriage) {
    StandardNetworkOptions options;
    // Clears the flags through pointers in one loop. The comparison below expects triage alone, so
    // an include flag that is on by default and missing from this list makes the test fail.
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
    // The flag is cleared and nothing else changes, so escalation is left with triage as its
    // single target.
    options.include_feedback = false;
    auto n = build(options);
    EXPECT_THAT(names_of(n->escalation->handoffs), ElementsAre("Triage Agent"));
    for (const auto& a : n->get_all_agents())
        for (const auto& h : a->handoffs) EXPECT_NE(h->name, "Feedback Agent") << a->name;
}

TEST_F(NetworkTest, InternalAgentsStayOffTriagesListOnly) {
    // Role keys hide knowledge and escalation. The third entry, written with the display name, is
    // stored but has no effect on the list, in which the Usage Agent still appears.
    write("acme", "multiagent_config.yaml",
          "agents:\n  knowledge:\n    exposed_to_user: false\n  escalation:\n    exposed_to_user: false\n"
          "  Usage Agent:\n    exposed_to_user: false\n");
    auto n = build();
    EXPECT_THAT(names_of(n->triage->handoffs),
                ElementsAre("Flow Agent", "Interview Agent", "Confirmation Agent", "Usage Agent", "Farewell Agent",
                            "Feedback Agent"));
    // Interview and feedback still reach the hidden agents, because the setting concerns what
    // triage offers and not what agents may pass among themselves.
    EXPECT_THAT(names_of(n->interview->handoffs),
                ElementsAre("Answer Agent", "Knowledge Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_THAT(names_of(n->feedback->handoffs), ElementsAre("Triage Agent", "Escalation Agent"));
    // The registry is the build's own object.
    ASSERT_EQ(n->agent_metadata->size(), 3u);
}

TEST_F(NetworkTest, CustomToolsForAnAgentThatWasNotBuiltAreWarned) {
    StandardNetworkOptions options;
    // Farewell is not a valid key at all and causes the first warning. Scheduling is valid but its
    // agent is missing from this build, which causes the second, the one compared below.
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
    // The list for answer mixes a known built-in with an unknown name, and knowledge has just the
    // unknown one. Together they show that unknown names add no tool.
    write("acme", "multiagent_config.yaml",
          "agents:\n  answer:\n    builtin_tools: [call_agent, outro]\n    can_call: [knowledge]\n"
          "  scheduling:\n    builtin_tools: [call_agent]\n  knowledge:\n    builtin_tools: [outro]\n");
    StandardNetworkOptions options;
    options.custom_tools = CustomToolsMap{{"answer", {tool("minha_ferramenta")}}};
    auto n = build(options);
    // The count of two is the custom tool and call_agent. Custom tools come first, so index 0 is
    // the caller's.
    ASSERT_EQ(n->answer->tools.size(), 2u);
    EXPECT_EQ(n->answer->tools[0]->name, "minha_ferramenta");
    EXPECT_TRUE(n->knowledge->tools.empty());
    EXPECT_FALSE(n->scheduling);
}

TEST_F(NetworkTest, DroppingABuiltNetworkFreesEveryAgent) {
    // Asking for call_agent puts a tool on answer that works with other agents of the network. If
    // it held them by shared pointer, the agents would keep each other alive after the network is
    // gone.
    write("acme", "multiagent_config.yaml", "agents:\n  answer:\n    builtin_tools: [call_agent]\n");
    std::vector<std::weak_ptr<runtime::Agent>> agents;
    {
        auto n = build();
        ASSERT_FALSE(n->answer->tools.empty());
        // Stored as weak pointers, which do not keep the agents alive and can tell afterwards
        // whether they were freed.
        for (const auto& a : n->get_all_agents()) agents.push_back(a);
    }
    ASSERT_FALSE(agents.empty());
    for (const auto& a : agents) EXPECT_TRUE(a.expired());
}

TEST_F(NetworkTest, TheMemoryBlockIsAppendedWhenATagIsGiven) {
    StandardNetworkOptions empty_tag;
    // An empty text is a set value for the option, but the build treats it as no tag and leaves
    // the network's field unset.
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
    // Two calls because the tag occurs twice, as an opening and a closing mark; a call replaces
    // the first placeholder it finds.
    block.replace(block.find("{tag}"), 5, "memoria");
    block.replace(block.find("{tag}"), 5, "memoria");
    EXPECT_THAT(block, HasSubstr("``<memoria>...</memoria>``"));
    // EndsWith shows that the block is added after the instructions are otherwise complete, behind
    // the style and other appended texts.
    for (const auto& a : with->get_all_agents()) EXPECT_THAT(a->instructions_text(), ::testing::EndsWith(block));
}

TEST(MemoryBlockTest, TemplateTextAndInjection) {
    EXPECT_EQ(core::pytext::code_point_count(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE), 582u);
    EXPECT_THAT(std::string(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE), ::testing::StartsWith("\n\n## MEMÓRIA"));
    // There is no fixture here to reset the configuration, so the test does it before it creates a
    // network.
    config::settings::reset_config();
    auto text = agent("T", "Base.");
    auto function = std::make_shared<runtime::Agent>(runtime::Agent{
        .name = "F", .instructions = runtime::InstructionsFunction(
                         [](runtime::RunContextWrapper&, const runtime::Agent&) { return std::string("dyn"); })});
    AgentNetwork network({.triage = text, .flow = function});
    // The second call is deliberate: the expected text below holds the block two times, so the
    // function appends without checking for an earlier one.
    _inject_memory_context_block(network, "m");
    _inject_memory_context_block(network, "m");
    std::string block(detail::MEMORY_CONTEXT_BLOCK_TEMPLATE);
    block.replace(block.find("{tag}"), 5, "m");
    block.replace(block.find("{tag}"), 5, "m");
    EXPECT_EQ(text->instructions_text(), "Base." + block + block);
    // Text cannot be appended to a function, so that agent is skipped and keeps its function.
    EXPECT_FALSE(function->has_text_instructions());
}

TEST_F(NetworkTest, UserLoaderIsStoredAsGiven) {
    // Without the option the network has no loader. Testing this first shows that the loader found
    // below is the caller's.
    EXPECT_FALSE(build()->user_loader);
    StandardNetworkOptions options;
    options.user_loader = [](const Json&) { return std::optional<models::UserContext>(models::UserContext{.user_id = "x"}); };
    auto n = build(options);
    ASSERT_TRUE(n->user_loader);
    EXPECT_EQ(n->user_loader(Json::array())->user_id, "x");
}

TEST_F(NetworkTest, AConfigRecordDrivesTheBuildUnlessAnOptionIsPassed) {
    NetworkConfig record;
    record.templates_root = root();
    record.client = "acme";
    record.include_scheduling = true;
    record.include_usage = false;
    StandardNetworkOptions options;
    options.config = record;
    options.include_usage = true;
    // Skips build(), which would set the root and the client itself, so both have to come from the
    // record.
    auto n = create_standard_network(options);
    EXPECT_TRUE(n->scheduling);
    EXPECT_TRUE(n->usage);
    EXPECT_EQ(n->current_client, "acme");
}

// ---------------------------------------------------------------------------------
// Custom network

class CustomNetworkTest : public NetworkTest {
protected:
    // Passes the handoff map as the factory's own argument and puts whatever else a test needs
    // into the nested options, where the values this factory sets itself must not appear.
    std::shared_ptr<AgentNetwork> custom(HandoffMap map, StandardNetworkOptions further = {}) {
        return create_custom_network(
            {.templates_root = root(), .client = "acme", .network_config = std::move(map), .options = std::move(further)});
    }
    // The list of known agents in the message has no scheduling. That is why a test below expects
    // the same warning for scheduling as for a misspelt name, even though the agent is built.
    static std::string known_warning(const std::string& target, const std::string& source) {
        return "create_custom_network: handoff target '" + target + "' declared for agent '" + source +
               "' is not a known agent (typo?) — ignoring it. Known agents: answer, confirmation, escalation, "
               "farewell, feedback, flow, interview, knowledge, onboarding, triage, usage";
    }
};

TEST_F(CustomNetworkTest, NamedAgentsGetExactlyTheGivenLists) {
    // A named agent gets just what the map says, so triage loses escalation and feedback too, and
    // an empty list leaves answer with no handoffs. Agents that are not named, such as flow, keep
    // the standard ones.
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
    // Going through triage's list: flow stays, "knowlege" is unknown and warned about, usage is
    // known but not built and is dropped quietly, scheduling is warned about, triage stays
    // although it is the agent itself, and the second flow stays too. That leaves Flow, Triage,
    // Flow.
    auto n = custom(HandoffMap{{"triage", {"flow", "knowlege", "usage", "scheduling", "triage", "flow"}},
                               {"scheduling", {"flow"}},
                               {"nada", {"flow"}}},
                    further);
    EXPECT_THAT(names_of(n->triage->handoffs), ElementsAre("Flow Agent", "Triage Agent", "Flow Agent"));
    // As a source, scheduling is ignored as well: it keeps its standard list instead of the one in
    // the map. The unknown source "nada" is passed over without a message.
    EXPECT_THAT(names_of(n->scheduling->handoffs), ElementsAre("Triage Agent", "Escalation Agent", "Feedback Agent"));
    EXPECT_EQ(logs.messages("vendrask.network", core::logging::WARNING),
              (std::vector<std::string>{known_warning("knowlege", "triage"), known_warning("scheduling", "triage")}));
}

TEST_F(CustomNetworkTest, AnOnboardingKeyAsksForTheOnboardingAgent) {
    // The key alone switches the onboarding agent on, even with an empty list of targets. Naming
    // onboarding just as a target does not build it, and the target is then dropped without a
    // warning.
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
    // Passing false is refused too, since it is the passing of the option that conflicts with the
    // map and not its value.
    with_onboarding.include_onboarding = false;
    EXPECT_THROW(custom(HandoffMap{}, with_onboarding), core::TypeError);
    StandardNetworkOptions with_root;
    with_root.templates_root = root();
    EXPECT_THROW(custom(HandoffMap{}, with_root), core::TypeError);
    // Here the map is missing altogether. That is a different error from an empty map, which is
    // allowed by the type of the field and simply names no agent.
    EXPECT_THROW(create_custom_network({.templates_root = root(), .client = "acme"}), core::ValueError);
    // The loader's default client is still the one from the reset, so the refusals came before a
    // build could set it.
    EXPECT_EQ(templates::get_default_client(), "standard");   // nothing was built
}

// ---------------------------------------------------------------------------------
// Parallel network

class ParallelFactoryTest : public NetworkTest {
protected:
    // An unset argument means the host brings no agents. Passing an empty map is also possible and
    // has to behave the same, which a test below checks.
    std::shared_ptr<multiagent::parallel::ParallelNetwork> parallel(
        std::optional<std::map<std::string, AgentPtr>> custom_agents = std::nullopt) {
        return create_parallel_network(
            {.templates_root = root(), .client = "acme", .custom_agents = std::move(custom_agents)});
    }
    void write_config(const std::string& body) { write("acme", "multiagent_config.yaml", body); }

    // Five agents are declared so that the roles differ: three fan out, one of them already
    // internal, one coordinates, and auditor is declared without being used. The tests that share
    // this text rely on those differences.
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
    // The call is wrapped in a lambda because the matcher runs it and inspects the exception. The
    // map is given here so that the missing root is the one thing wrong.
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
    // Set before the build because the bare agents take their model from the configuration at that
    // time.
    config::get_config().default_model = "modelo-padrao";
    // The agent's own name differs from its key in the file, so the test can see that agents are
    // matched by key and that the host's agent is not renamed.
    auto coordinator = agent("Coordenador da Casa", "Junte os pareceres.");
    testing::LogCapture logs;
    auto network = parallel(std::map<std::string, AgentPtr>{{"coordenador", coordinator}});
    // Preco is missing from the message because the file had already made it internal. The names
    // are sorted, which is why estoque stands before risco although the fan-out lists them the
    // other way round.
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
            // Compares pointers: the host's agent is used itself and no copy of it is made.
            EXPECT_EQ(a, coordinator);
            continue;
        }
        EXPECT_EQ(a->name, name);   // auditor too: declared, neither fan-out nor coordinator
        EXPECT_EQ(a->instructions_text(), "");
        // Agents the host did not supply have no instructions and carry the default model by name.
        EXPECT_EQ(std::get<std::string>(a->model), "modelo-padrao");
    }
    for (const auto& [name, metadata] : *network->agent_metadata) {
        if (name == "risco" || name == "preco" || name == "estoque") {
            EXPECT_FALSE(metadata.exposed_to_user) << name;
        }
    }
}

TEST_F(ParallelFactoryTest, UndeclaredReferencesAreListedInOrder) {
    // The fan-out names x twice and the coordinator is not declared either. The message lists
    // missing names in the order they are met, with the repeat, and the coordinator last, while
    // the declared names are sorted.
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
        // Risco is declared and passes. The two undeclared names must both be reported in one
        // error, in sorted order, and a host can correct them at once.
        parallel(std::map<std::string, AgentPtr>{{"risco", agent("r")}, {"zeta", agent("z")}, {"alfa", agent("a")}});
        FAIL() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "create_parallel_network: custom_agents references ['alfa', 'zeta'] which are not declared in "
                  "the YAML's 'agents' block. Declared agents: ['auditor', 'coordenador', 'estoque', 'preco', "
                  "'risco'].");
    }
    // No agents from the host is a valid case, and an empty map must not be mistaken for a bad
    // reference.
    EXPECT_NO_THROW(parallel(std::map<std::string, AgentPtr>{}));
}

TEST_F(ParallelFactoryTest, AnEmptyCoordinatorReachesTheNetworksValidation) {
    // The file names no coordinator. The factory does not refuse this itself but hands it on, so
    // the error has the type used by the network's own validation.
    write_config(
        "network_type: parallel\nagents:\n  a:\n    output_schema: client_resources.S\nfanout: [a]\n");
    EXPECT_THROW(parallel(), multiagent::parallel::ParallelNetworkConfigError);
}

}  // namespace
}  // namespace vendrask::network
