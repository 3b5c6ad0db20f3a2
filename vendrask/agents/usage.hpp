// The usage agent: answers questions about how to use the system, the contact channels,
// frequent questions and how to place an order.
#pragma once

#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>

namespace vendrask::agents::usage {

using UsageAgent = runtime::Agent;

inline constexpr std::string_view USAGE_HANDOFF_DESCRIPTION =
    "Agente de uso que responde perguntas sobre como usar o sistema.";

// The instructions when neither custom instructions nor any usage text is given.
inline constexpr std::string_view DEFAULT_USAGE_INSTRUCTIONS =
    "\nVoce e um agente de uso prestativo. Responda perguntas sobre como usar o sistema.\n"
    "Responda em linguagem natural e nunca mencione agentes internos, transferencias ou\n"
    "passos de raciocinio.\n";

struct UsageAgentOptions {
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Usage Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the usage prompt
    std::string usage_description;
    std::string contact_channels_text;
    std::string faq_text;
    std::string how_to_order;
    std::string system_context;
    std::string yaml_instructions;   // non-empty: appended after "\n\n", whatever the base text
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

// Instructions: custom_instructions when non-empty; else the usage prompt when any of
// the five usage texts is non-empty; else DEFAULT_USAGE_INSTRUCTIONS; then the YAML
// instructions.
std::shared_ptr<UsageAgent> create_usage_agent(UsageAgentOptions options = {});

}  // namespace vendrask::agents::usage
