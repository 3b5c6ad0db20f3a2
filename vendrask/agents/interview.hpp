// The interview agent: collects information from the user through structured questions
// on the identified topic.
#pragma once

#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>

namespace vendrask::agents::interview {

using InterviewAgent = runtime::Agent;

// A line break and eight blanks on either side of the sentence.
inline constexpr std::string_view INTERVIEW_HANDOFF_DESCRIPTION =
    "\n        Um agente de entrevista que pode entrevistar o usuário para obter informações relevantes.\n        ";

struct InterviewAgentOptions {
    std::string interview_template;    // topic routing information
    std::string interview_questions;   // the configured questions
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Interview Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the interview prompt
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

std::shared_ptr<InterviewAgent> create_interview_agent(InterviewAgentOptions options = {});

}  // namespace vendrask::agents::interview
