// The onboarding agent: welcomes users who are not found in the registry and guides
// them through the initial registration.
#pragma once

#include "vendrask/agents/factory.hpp"
#include "vendrask/prompts/onboarding.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vendrask::agents::onboarding {

using OnboardingAgent = runtime::Agent;
using prompts::onboarding::OnboardingField;

inline constexpr std::string_view ONBOARDING_HANDOFF_DESCRIPTION =
    "Agente de onboarding responsável por acolher usuários não encontrados no cadastro e orientar o "
    "registro inicial.";

struct OnboardingAgentOptions {
    std::optional<std::vector<OnboardingField>> required_fields;   // the fields to collect
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Onboarding Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the onboarding prompt
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

std::shared_ptr<OnboardingAgent> create_onboarding_agent(OnboardingAgentOptions options = {});

}  // namespace vendrask::agents::onboarding
