// Which of a client's YAML files configures a given agent.
//
//     get_yaml_for_agent("Triage Agent");   // "triage_config.yaml"
//     get_yaml_for_agent("Usage Agent");    // std::nullopt: not configurable through a file
//
// File names are bare names relative to the client's folder <templates_root>/<client>/.
// The tables are constants; lookups are pure and may run on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::tuning::mapping {

struct AgentFile {
    std::string_view agent;                 // agent display name
    std::optional<std::string_view> file;   // its file, none when it has no file of its own
};

// Agent display name -> file name, in this order. "Usage Agent" has no file;
// "Scheduling Agent" and "Farewell Agent" are not listed.
inline constexpr std::array<AgentFile, 10> AGENT_TO_YAML{{
    {"Triage Agent", "triage_config.yaml"},
    {"Flow Agent", "flow_config.yaml"},
    {"Interview Agent", "interview_config.yaml"},
    {"Answer Agent", "answer_config.yaml"},
    {"Knowledge Agent", "knowledge_config.yaml"},
    {"Confirmation Agent", "confirmation_config.yaml"},
    {"Usage Agent", std::nullopt},
    {"Onboarding Agent", "onboarding_config.yaml"},
    {"Escalation Agent", "escalation_config.yaml"},
    {"Feedback Agent", "feedback_config.yaml"},
}};

// The client files a client may customise: the nine agent files above, in the same
// order, then four shared files.
inline constexpr std::array<std::string_view, 13> CUSTOMIZABLE_YAML_FILES{
    "triage_config.yaml",     "flow_config.yaml",     "interview_config.yaml", "answer_config.yaml",
    "knowledge_config.yaml",  "confirmation_config.yaml", "onboarding_config.yaml",
    "escalation_config.yaml", "feedback_config.yaml", "guardrails_config.yaml", "style_config.yaml",
    "single_reply_config.yaml", "access_config.yaml",
};

// The file of the agent named exactly `agent_name` (case-sensitive, no trimming); none
// for a name that is not listed and for "Usage Agent".
std::optional<std::string> get_yaml_for_agent(std::string_view agent_name);

}  // namespace vendrask::tuning::mapping
