// The triage agent: the entry agent, which understands what the user needs and directs
// the conversation to the appropriate specialised agent.
#pragma once

#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>

namespace vendrask::agents::triage {

using TriageAgent = runtime::Agent;

inline constexpr std::string_view TRIAGE_HANDOFF_DESCRIPTION =
    "Agente de triagem que encaminha a solicitacao do cliente para o agente apropriado.";

struct TriageAgentOptions {
    std::string keywords_text;   // formatted routing keywords, the input of the triage prompt
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Triage Agent";
    std::optional<std::string> custom_instructions;    // non-empty: replaces the triage prompt
    std::optional<std::string> custom_prompt_prefix;   // non-empty: put in front, then "\n\n"
    std::optional<std::string> custom_prompt_suffix;   // non-empty: "\n\n", then put after
    std::string style_instructions;
    runtime::ModelRef model;
};

// Instructions: custom_instructions when non-empty, else get_triage_prompt(keywords_text);
// then the prefix and the suffix (also around custom instructions). No single-reply mode.
std::shared_ptr<TriageAgent> create_triage_agent(TriageAgentOptions options = {});

}  // namespace vendrask::agents::triage
