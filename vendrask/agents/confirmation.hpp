// The confirmation agent: confirms or denies a hypothesis the user already formulated,
// with the reason, and sends requests for new information back through triage.
#pragma once

#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vendrask::agents::confirmation {

using ConfirmationAgent = runtime::Agent;

inline constexpr std::string_view CONFIRMATION_HANDOFF_DESCRIPTION =
    "Agente que confirma ou nega hipóteses e dúvidas específicas já formuladas pelo usuário, "
    "explicando o motivo.";

struct ConfirmationAgentOptions {
    // Empty texts fall back to the prompt builder's defaults.
    std::string confirmation_about;
    std::string confirmation_template;
    std::string confirmation_format;
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Confirmation Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the prompt
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

std::shared_ptr<ConfirmationAgent> create_confirmation_agent(ConfirmationAgentOptions options = {});

}  // namespace vendrask::agents::confirmation
