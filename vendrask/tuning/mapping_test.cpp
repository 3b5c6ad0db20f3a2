/*
 * Pins down the lookup from agent display names to YAML file names, together with the order, size
 * and uniqueness of the two tables behind it.
 */
#include "vendrask/tuning/mapping.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vendrask::tuning::mapping {
namespace {

// Matching is exact: another case or one blank at either end gives nullopt, the same answer as for
// an agent that has no file.
TEST(TuningMapping, LooksUpExactDisplayNames) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"Triage Agent", "triage_config.yaml"},
        {"Feedback Agent", "feedback_config.yaml"},
        {"Escalation Agent", "escalation_config.yaml"},
        {"Usage Agent", std::nullopt},
        {"Scheduling Agent", std::nullopt},
        {"Farewell Agent", std::nullopt},
        {"", std::nullopt},
        {"triage agent", std::nullopt},
        {"Triage Agent ", std::nullopt},
        {" Triage Agent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_yaml_for_agent(c.name), c.file);
    }
}

TEST(TuningMapping, TablesKeepTheirOrder) {
    // Ten entries here and nine files counted at the end leave Usage Agent, at index 6, as the one
    // entry without a file.
    ASSERT_EQ(AGENT_TO_YAML.size(), 10u);
    EXPECT_EQ(AGENT_TO_YAML.front().agent, "Triage Agent");
    EXPECT_EQ(AGENT_TO_YAML[6].agent, "Usage Agent");
    EXPECT_FALSE(AGENT_TO_YAML[6].file.has_value());
    EXPECT_EQ(AGENT_TO_YAML.back().agent, "Feedback Agent");

    // A set drops duplicates, so equal sizes prove that no file is listed twice.
    std::set<std::string_view> unique(CUSTOMIZABLE_YAML_FILES.begin(), CUSTOMIZABLE_YAML_FILES.end());
    EXPECT_EQ(unique.size(), CUSTOMIZABLE_YAML_FILES.size());
    EXPECT_EQ(CUSTOMIZABLE_YAML_FILES.front(), "triage_config.yaml");
    EXPECT_EQ(CUSTOMIZABLE_YAML_FILES.back(), "access_config.yaml");
    // The agent files come first, in the table's order.
    std::size_t i = 0;
    for (const auto& entry : AGENT_TO_YAML) {
        // Skipped entries do not advance i, so the files stay contiguous.
        if (!entry.file) continue;
        EXPECT_EQ(CUSTOMIZABLE_YAML_FILES[i++], *entry.file);
    }
    EXPECT_EQ(i, 9u);
}

}  // namespace
}  // namespace vendrask::tuning::mapping
