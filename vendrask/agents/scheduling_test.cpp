/*
 * Checks how the action switches and an explicit tool list shape the created agent, by comparing
 * its tool names and its full instructions text.
 */
#include "vendrask/agents/scheduling.hpp"

#include "vendrask/agents/calvask.hpp"
#include "vendrask/prompts/scheduling.hpp"

#include <gtest/gtest.h>

namespace vendrask::agents::scheduling {
namespace {

// Keeps the agent's own order, so the comparisons below pin the order of the tools as well as
// their presence.
std::vector<std::string> tool_names(const runtime::Agent& agent) {
    std::vector<std::string> names;
    for (const auto& t : agent.tools) names.push_back(t->name);
    return names;
}

TEST(SchedulingAgent, StandardToolsFollowTheActionSwitches) {
    std::vector<templates::LocationEntry> locations = {templates::Location{.id = "sp", .name = "Paulista"},
                                                       templates::Location{.id = "rj", .name = "Centro"}};
    auto agent = create_scheduling_agent({.scheduling_about = "Visitas",
                                          .allow_cancel = false,
                                          .locations = locations});
    EXPECT_EQ(agent->name, "Scheduling Agent");
    EXPECT_EQ(tool_names(*agent),
              (std::vector<std::string>{"list_available_slots", "create_appointment", "reschedule_appointment"}));
    // The same switch must reach the prompt too, as the label cancel_appointment among the
    // disabled actions.
    EXPECT_EQ(agent->instructions_text(),
              prompts::scheduling::get_scheduling_prompt({.scheduling_about = "Visitas",
                                                          .disabled_actions = {"cancel_appointment"},
                                                          .locations = locations}));
    // With the switches at their default of true nothing is filtered out: the three tools above
    // plus cancel_appointment make 4.
    auto all = create_scheduling_agent({});
    EXPECT_EQ(all->tools.size(), 4u);
}

TEST(SchedulingAgent, GivenToolsAreUsedUnchanged) {
    const auto& cancel = calvask::cancel_appointment();
    // The switches filter only the standard set, so a cancel tool given by the caller stays
    // although allow_cancel is false.
    auto agent = create_scheduling_agent({.tools = factory::ToolList{cancel}, .allow_cancel = false});
    EXPECT_EQ(tool_names(*agent), std::vector<std::string>{"cancel_appointment"});
    // A present but empty list means no tools, unlike an absent one, which brings in the standard
    // set.
    auto none = create_scheduling_agent({.tools = factory::ToolList{}});
    EXPECT_TRUE(none->tools.empty());
}

}  // namespace
}  // namespace vendrask::agents::scheduling
