/*
 * Checks the run context and the access rules that decide which agents, prompt sections and tools
 * a user gets. The tests build up in layers: a context read from JSON, one filter applied to one
 * user, the access configuration parsed from its file layout, and the resolver that merges this
 * configuration with rules given in code. A resolver receives its user when it is built, and later
 * queries pass only an agent key plus, for tools, the base list. Explicit agent filters and prompt
 * lists replace the file's entry for the same key, whereas explicit tools are added to the base
 * list.
 */
#include "vendrask/models.hpp"

#include "agents/tool.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendrask::models {
namespace {

using core::Json;

// ---- run context -----------------------------------------------------------------

TEST(ContextNote, RoundTripsThroughJson) {
    // user_name is left unset so that the export has an absent member to show as null.
    ContextNote note{.tenant_id = "acme",
                     .user_id = "u-1",
                     .session_id = "s-9",
                     .user_email = "ana@example.com",
                     .user = UserContext{.user_id = "u-1", .roles = {"vip"}, .attributes = {{"plan", "gold"}}},
                     .metadata = {{"canal", "whatsapp"}}};
    const Json json = note.to_json();
    EXPECT_EQ(json["user_name"], nullptr);
    ContextNote back = ContextNote::from_json(json);
    // Comparing the two exports covers the nested user and the metadata in one step, and requires
    // the null user_name to be read back as absent.
    EXPECT_EQ(back.to_json(), json);
    EXPECT_EQ(back.user->roles, std::vector<std::string>{"vip"});
}

TEST(ContextNote, EmptyTenantMeansTheDefaultTenant) {
    // tenant() reports an unset and an empty id alike, so its callers have one case to handle for
    // the default tenant.
    EXPECT_EQ(ContextNote{}.tenant(), std::nullopt);
    EXPECT_EQ(ContextNote{.tenant_id = ""}.tenant(), std::nullopt);
    EXPECT_EQ(ContextNote{.tenant_id = "acme"}.tenant(), std::optional<std::string>("acme"));
}

TEST(ContextNote, WrongMemberTypesAreNamed) {
    struct Case {
        Json input;
        const char* needle;
    };
    // The needle is the text the message must contain. A fault inside the nested user is named
    // after UserContext, not after the outer member, and the last case has a list of the right
    // shape whose element has the wrong type.
    const std::vector<Case> cases = {
        {Json::array(), "ContextNote must be an object"},
        {{{"tenant_id", 5}}, "ContextNote.tenant_id"},
        {{{"metadata", "x"}}, "ContextNote.metadata"},
        {{{"user", {{"roles", Json::array()}}}}, "UserContext.user_id"},
        {{{"user", {{"user_id", "u"}, {"roles", Json::array({1})}}}}, "UserContext.roles"},
    };
    for (const auto& c : cases) {
        try {
            ContextNote::from_json(c.input);
            ADD_FAILURE() << c.input.dump() << " accepted";
        } catch (const core::ValueError& e) {
            // A substring search, so the remaining wording of the message may change without
            // breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    // Absent and null members stay absent.
    EXPECT_EQ(ContextNote::from_json({{"tenant_id", nullptr}}).tenant_id, std::nullopt);
}

// ---- filters ---------------------------------------------------------------------

struct FilterCase {
    // Doubles as the generated test's name, so it must be unique in the table and consist only of
    // letters, digits and underscores, as GoogleTest demands.
    const char* label;
    AccessFilter filter;
    // No value stands for a run without a user, which is a different case from a user who holds no
    // roles.
    std::optional<UserContext> user;
    bool allowed;
};

// The defaults let a case spell out only what it is about. The id "u-1" is more than filler: the
// user_id_listed case depends on it.
UserContext user(std::vector<std::string> roles, Json attributes = Json::object(), std::string id = "u-1") {
    return UserContext{.user_id = std::move(id), .roles = std::move(roles), .attributes = std::move(attributes)};
}

class FilterDecisions : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDecisions, Allows) {
    EXPECT_EQ(GetParam().filter.allows(GetParam().user), GetParam().allowed);
}

// The table fixes these rules: a filter without conditions admits everyone, and a role condition
// refuses a run without a user even if it only denies roles. A listed user id makes up for a
// missing role, and a denied role outweighs an allowed one. Roles compare with case. A list as a
// required attribute means any one of its values, so "black" satisfies ["gold", "black"], while
// the number 2 is not met by the text "2".
INSTANTIATE_TEST_SUITE_P(
    Table, FilterDecisions,
    ::testing::Values(
        FilterCase{"open_no_user", {}, std::nullopt, true},
        FilterCase{"open_any_user", {}, user({}), true},
        FilterCase{"role_no_user_is_refused", {.allowed_roles = {"staff"}}, std::nullopt, false},
        FilterCase{"deny_only_no_user_is_refused", {.denied_roles = {"guest"}}, std::nullopt, false},
        FilterCase{"role_held", {.allowed_roles = {"staff", "admin"}}, user({"admin"}), true},
        FilterCase{"role_case_counts", {.allowed_roles = {"admin"}}, user({"Admin"}), false},
        FilterCase{"role_missing", {.allowed_roles = {"staff"}}, user({"vip"}), false},
        FilterCase{"user_id_listed", {.allowed_roles = {"staff"}, .allowed_user_ids = {"u-1"}}, user({}), true},
        FilterCase{"denied_wins", {.allowed_roles = {"staff"}, .denied_roles = {"suspended"}},
                   user({"staff", "suspended"}), false},
        FilterCase{"attribute_equal", {.required_attributes = {{"plan", "gold"}}}, user({}, {{"plan", "gold"}}), true},
        FilterCase{"attribute_in_list", {.required_attributes = {{"plan", Json::array({"gold", "black"})}}},
                   user({}, {{"plan", "black"}}), true},
        FilterCase{"attribute_differs", {.required_attributes = {{"plan", "gold"}}}, user({}, {{"plan", "free"}}),
                   false},
        FilterCase{"attribute_absent", {.required_attributes = {{"plan", "gold"}}}, user({}), false},
        FilterCase{"attribute_type_counts", {.required_attributes = {{"level", 2}}}, user({}, {{"level", "2"}}),
                   false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AccessConfig, ReadsTheFileLayout) {
    // The three sections are keyed by agent but differ in depth: agent_filters leads straight to a
    // filter, conditional_prompts to a list of sections, and tool_access to a further mapping by
    // tool name.
    const Json file = core::loads(R"({
        "agent_filters": {"knowledge": {"allowed_roles": ["staff"]}},
        "conditional_prompts": {"answer": [{"content": "Frete grátis.", "allowed_roles": ["vip"]},
                                           {"content": "Para todos."}]},
        "tool_access": {"scheduling": {"cancel_appointment": {"denied_roles": ["guest"]}}}
    })");
    AccessConfig config = AccessConfig::from_json(file);
    // The sections are optional, so each is asserted before it is dereferenced; a missing one then
    // ends the test instead of causing undefined behaviour.
    ASSERT_TRUE(config.agent_filters);
    EXPECT_EQ(config.agent_filters->at("knowledge").allowed_roles, std::vector<std::string>{"staff"});
    ASSERT_TRUE(config.conditional_prompts);
    const auto& sections = config.conditional_prompts->at("answer");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].content, "Frete grátis.");
    EXPECT_EQ(sections[0].filter.allowed_roles, std::vector<std::string>{"vip"});
    // A section that names no conditions gets an open filter and is therefore shown to everyone.
    EXPECT_TRUE(sections[1].filter.is_open());
    ASSERT_TRUE(config.tool_access);
    EXPECT_EQ(config.tool_access->at("scheduling").at("cancel_appointment").denied_roles,
              std::vector<std::string>{"guest"});

    // Sections the input does not mention stay unset and are not turned into empty mappings.
    AccessConfig empty = AccessConfig::from_json(Json::object());
    EXPECT_FALSE(empty.agent_filters || empty.conditional_prompts || empty.tool_access);
}

TEST(AccessConfig, MistakesAreErrorsNamingThePath) {
    struct Case {
        const char* text;
        const char* needle;
    };
    // Unknown keys have to be errors: if the misspelt "allowed_role" were merely ignored, the
    // filter would have no conditions and admit everyone. Paths join the keys with dots and count
    // list positions from zero, so the first section of "answer" is conditional_prompts.answer.0.
    const std::vector<Case> cases = {
        {R"({"agent_filters": {"knowledge": {"allowed_role": ["staff"]}}})", "agent_filters.knowledge.allowed_role"},
        {R"({"agent_filters": {"knowledge": {"allowed_roles": "staff"}}})", "agent_filters.knowledge.allowed_roles"},
        {R"({"agent_filters": ["knowledge"]})", "agent_filters must be a mapping"},
        {R"({"conditional_prompts": {"answer": [{"allowed_roles": ["vip"]}]}})", "conditional_prompts.answer.0.content"},
        {R"({"conditional_prompts": {"answer": {"content": "x"}}})", "conditional_prompts.answer must be a list"},
        {R"({"tool_access": {"scheduling": {"cancel_appointment": {"roles": []}}}})",
         "tool_access.scheduling.cancel_appointment.roles"},
        {R"({"agent_filter": {}})", "agent_filter is not a member"},
        {R"([1])", "must be a mapping"},
    };
    for (const auto& c : cases) {
        try {
            AccessConfig::from_json(core::loads(c.text));
            ADD_FAILURE() << c.text << " accepted";
        } catch (const core::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << c.text << " -> " << e.what();
        }
    }
}

// ---- resolver --------------------------------------------------------------------

std::shared_ptr<runtime::Tool> tool(const std::string& name) {
    // No test here runs the tool; only its name and identity count, so a fixed reply is enough.
    return runtime::function_tool(name, "A tool.", {}, [](runtime::RunContextWrapper&, const Json&) {
        return std::string("ok");
    });
}

// Reduces tools to their names in the same order, which keeps comparisons and failure messages
// readable.
std::vector<std::string> names(const std::vector<std::shared_ptr<runtime::Tool>>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) {
        out.push_back(t->name);
    }
    return out;
}

AccessConfig yaml_config() {
    // Shared by the resolver tests below. "answer" has prompt sections but no agent filter, which
    // makes it the unrestricted agent in those tests.
    return AccessConfig::from_json(core::loads(R"({
        "agent_filters": {"knowledge": {"allowed_roles": ["staff"]}, "usage": {"allowed_roles": ["staff"]}},
        "conditional_prompts": {"answer": [{"content": "Só VIP.", "allowed_roles": ["vip"]},
                                           {"content": "Todos."}]},
        "tool_access": {"scheduling": {"cancel_appointment": {"allowed_roles": ["staff"]}}}
    })"));
}

TEST(AccessFilterResolver, NothingConfiguredAllowsEverything) {
    AccessFilterResolver resolver;
    EXPECT_TRUE(resolver.is_agent_allowed("knowledge"));
    EXPECT_EQ(resolver.get_conditional_content("answer"), "");
    auto base = std::vector{tool("a"), tool("b")};
    // The elements are shared pointers, so equality means that the very same tool objects come
    // back in the same order, not equal-looking copies.
    EXPECT_EQ(resolver.get_filtered_tools("answer", base), base);
}

TEST(AccessFilterResolver, ExplicitAgentFiltersReplaceTheFilesPerKey) {
    // The file reserves "knowledge" for staff and the explicit map opens it to vip. The vip user
    // gets in, so the two filters are not combined; the explicit one stands alone for its key.
    AccessFilterResolver resolver({.user_context = user({"vip"}),
                                   .agent_filters = std::map<std::string, AccessFilter>{
                                       {"knowledge", {.allowed_roles = {"vip"}}}},
                                   .yaml_access_config = yaml_config()});
    EXPECT_TRUE(resolver.is_agent_allowed("knowledge"));   // explicit entry wins
    EXPECT_FALSE(resolver.is_agent_allowed("usage"));      // the file's entry still applies
    EXPECT_TRUE(resolver.is_agent_allowed("answer"));      // no entry anywhere
}

TEST(AccessFilterResolver, RestrictedAgentsAreLeftOutWithoutAUser) {
    // Without a user the staff rule cannot be met, so "knowledge" is refused, while an agent
    // without a rule remains available.
    AccessFilterResolver resolver({.yaml_access_config = yaml_config()});
    EXPECT_FALSE(resolver.is_agent_allowed("knowledge"));
    EXPECT_TRUE(resolver.is_agent_allowed("answer"));
}

TEST(AccessFilterResolver, ConditionalContentHoldsTheAllowedSectionsInOrder) {
    AccessFilterResolver vip({.user_context = user({"vip"}), .yaml_access_config = yaml_config()});
    // Each admitted section is preceded by a blank line, so the result can be appended directly to
    // a base prompt. A refused section leaves no gap, as the next resolver shows.
    EXPECT_EQ(vip.get_conditional_content("answer"), "\n\nSó VIP.\n\nTodos.");
    AccessFilterResolver plain({.user_context = user({}), .yaml_access_config = yaml_config()});
    EXPECT_EQ(plain.get_conditional_content("answer"), "\n\nTodos.");
    // An agent without any sections gives an empty text, without stray line breaks.
    EXPECT_EQ(plain.get_conditional_content("flow"), "");

    // An explicit list for the key replaces the file's list, even an empty one.
    AccessFilterResolver explicit_empty(
        {.user_context = user({"vip"}),
         .conditional_prompts = std::map<std::string, std::vector<FilteredPromptSection>>{{"answer", {}}},
         .yaml_access_config = yaml_config()});
    // This vip user would see both of the file's sections, so the empty text can come only from
    // the explicit empty list.
    EXPECT_EQ(explicit_empty.get_conditional_content("answer"), "");
}

TEST(AccessFilterResolver, ToolsAreFilteredByTheFileAndExtendedByExplicitOnes) {
    auto list = tool("list_available_slots");
    auto cancel = tool("cancel_appointment");
    auto refund = tool("refund");
    auto audit = tool("audit");
    // refund is reserved for staff and audit has an open filter, so the two users below should
    // differ in refund but both receive audit.
    const std::map<std::string, std::vector<FilteredTool>> extra{
        {"scheduling", {{.tool = refund, .filter = {.allowed_roles = {"staff"}}}, {.tool = audit, .filter = {}}}}};

    AccessFilterResolver guest({.user_context = user({"guest"}), .filtered_tools = extra,
                                .yaml_access_config = yaml_config()});
    // Two separate rules act here: the file's tool_access entry removes cancel_appointment from
    // the base list, and refund's own filter keeps it from being added. list_available_slots has
    // no rule and stays.
    EXPECT_EQ(names(guest.get_filtered_tools("scheduling", {list, cancel})),
              (std::vector<std::string>{"list_available_slots", "audit"}));

    AccessFilterResolver staff({.user_context = user({"staff"}), .filtered_tools = extra,
                                .yaml_access_config = yaml_config()});
    // Base tools come first in the order they were passed, followed by the admitted explicit tools
    // in the order of their list.
    EXPECT_EQ(names(staff.get_filtered_tools("scheduling", {list, cancel})),
              (std::vector<std::string>{"list_available_slots", "cancel_appointment", "refund", "audit"}));

    // The file's tool rules belong to their agent only.
    EXPECT_EQ(names(guest.get_filtered_tools("answer", {cancel})), std::vector<std::string>{"cancel_appointment"});
}

}  // namespace
}  // namespace vendrask::models
