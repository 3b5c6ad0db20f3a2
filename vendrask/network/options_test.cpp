// NetworkConfig, the 37 options and their merge with a record.
#include "vendrask/network/test_support.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vendrask::network {
namespace {

using core::Json;

using namespace test_support;

// ---------------------------------------------------------------------------------
// NetworkConfig and the option merge

TEST(NetworkConfigTest, OptionNamesAndOrder) {
    const std::vector<std::string_view> expected = {
        "templates_root", "client", "include_flow", "include_interview", "include_answer", "include_knowledge",
        "include_confirmation", "include_usage", "include_onboarding", "include_escalation", "include_feedback",
        "include_scheduling", "include_farewell", "escalation_channels", "feedback_protocol_prefix",
        "feedback_brand_color", "feedback_brand_name", "feedback_storage_path", "custom_tools", "global_style",
        "agent_styles", "load_style_from_template", "triage_custom_instructions", "triage_custom_prompt_prefix",
        "triage_custom_prompt_suffix", "global_single_reply", "single_reply_agents", "user_context",
        "agent_filters", "conditional_prompts", "filtered_tools", "require_user_context_when_filtered",
        "require_guardrails_config", "user_loader", "auto_load_user", "agent_models", "agent_providers"};
    EXPECT_EQ(std::vector<std::string_view>(NETWORK_OPTION_NAMES.begin(), NETWORK_OPTION_NAMES.end()), expected);
}

TEST(NetworkConfigTest, DefaultsDescribeTheDefaultBuild) {
    const NetworkConfig c;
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
std::string sample(const std::string&, int which) { return which == 0 ? "record-text" : ""; }
OptionalPath sample(const OptionalPath&, int which) {
    return which == 0 ? std::filesystem::path("/record/root") : std::filesystem::path("passed/root");
}
OptionalText sample(const OptionalText&, int which) { return which == 0 ? "record" : ""; }
OptionalFlag sample(const OptionalFlag&, int which) { return which == 0; }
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
std::string describe(const std::string& v) { return "'" + v + "'"; }
std::string describe(const std::filesystem::path& v) { return "path:" + v.string(); }
std::string describe(const AgentStyle& v) {
    return "style:" + v.tone + "|" + v.language_style + "|" + v.response_length + "|" + v.custom_rules;
}
std::string describe(const ToolList& v) { return "tools:" + core::dumps(Json(tool_names(v))); }
std::string describe(const models::UserContext& v) { return "user:" + core::dumps(v.to_json()); }
std::string describe(const models::AccessFilter& v) { return "filter:" + core::dumps(v.to_json()); }
std::string describe(const models::FilteredPromptSection& v) { return "section:" + v.content + describe(v.filter); }
std::string describe(const models::FilteredTool& v) { return "ftool:" + v.tool->name + describe(v.filter); }
std::string describe(const ProviderConfig& v) { return "provider:" + v.provider + "/" + v.model; }
std::string describe(const UserLoader& v) {
    if (!v) return "no-loader";
    auto user = v(Json::array());
    return "loader:" + (user ? user->user_id : std::string("none"));
}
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
template <class V>
std::string describe(const RoleMap<V>& v) {
    std::string out = "{";
    for (const auto& [key, value] : v) out += key + "=" + describe(value) + ",";
    return out + "}";
}
template <class T>
std::string describe(const std::optional<T>& v) {
    return v ? "some(" + describe(*v) + ")" : "none";
}

template <class Option, class Field>
Option as_option(Field value) {
    if constexpr (std::is_same_v<Option, Field>) {
        return value;
    } else {
        return Option(std::move(value));
    }
}

TEST(ReconcileTest, EveryOptionPassedWinsAndEveryOptionNotPassedTakesTheRecord) {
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
    VENDRASK_NETWORK_OPTIONS(CHECK_OPTION)
#undef CHECK_OPTION
}

TEST(ReconcileTest, NothingPassedGivesTheRecordsDefaults) {
    const NetworkConfig merged = _reconcile_config_into_kwargs(NetworkConfig{}, StandardNetworkOptions{});
    const NetworkConfig defaults;
#define CHECK_DEFAULT(name, field_type, field_default, option_type, option_default) \
    EXPECT_EQ(describe(merged.name), describe(defaults.name)) << #name;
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
    NetworkConfig record{.escalation_channels = "Central 0800", .custom_tools = CustomToolsMap{{"flow", {tool("t")}}}};
    StandardNetworkOptions options;
    options.include_flow = false;
    options.escalation_channels = "";
    options.custom_tools = CustomToolsMap{};
    const NetworkConfig merged = _reconcile_config_into_kwargs(record, options);
    EXPECT_FALSE(merged.include_flow);
    EXPECT_EQ(merged.escalation_channels, "");
    ASSERT_TRUE(merged.custom_tools);
    EXPECT_TRUE(merged.custom_tools->empty());

    NetworkConfig no_root;
    no_root.templates_root.reset();
    EXPECT_FALSE(_reconcile_config_into_kwargs(no_root, StandardNetworkOptions{}).templates_root);
}

}  // namespace
}  // namespace vendrask::network
