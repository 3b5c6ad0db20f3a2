// The flow agent: identifies the topic when the user's intention is not clear and
// routes the user on to the interview agent.
#pragma once

#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>

namespace vendrask::agents::flow {

using FlowAgent = runtime::Agent;

inline constexpr std::string_view FLOW_HANDOFF_DESCRIPTION =
    "Agente que apresenta os topicos disponiveis quando a intencao do usuario nao esta clara.";

struct FlowAgentOptions {
    std::string flow_template;   // the available topics
    std::string flow_keywords;   // keywords that identify the topics
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Flow Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the flow prompt
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

std::shared_ptr<FlowAgent> create_flow_agent(FlowAgentOptions options = {});

}  // namespace vendrask::agents::flow
