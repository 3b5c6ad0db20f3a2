// The scheduling agent: shows available slots and books, reschedules or cancels
// appointments through the scheduling tools (vendrask/agents/calvask.hpp).
#pragma once

#include "vendrask/agents/factory.hpp"
#include "vendrask/templates/location.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::agents::scheduling {

using SchedulingAgent = runtime::Agent;

inline constexpr std::string_view SCHEDULING_HANDOFF_DESCRIPTION =
    "Agente de agendamento que consulta horários disponíveis e marca, remarca ou cancela "
    "agendamentos.";

struct SchedulingAgentOptions {
    // Empty texts fall back to the prompt builder's defaults.
    std::string scheduling_about;
    std::string scheduling_template;
    std::string scheduling_format;
    // None: the standard scheduling tools, without the write actions switched off below.
    // A list is used unchanged (an empty list: no tools).
    std::optional<factory::ToolList> tools;
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::GuardrailList> guardrails;
    bool allow_create = true;
    bool allow_reschedule = true;
    bool allow_cancel = true;
    std::vector<templates::LocationEntry> locations;
    std::string name = "Scheduling Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the prompt
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

// Instructions: custom_instructions when non-empty, else get_scheduling_prompt with the
// three texts, the switched-off actions and the locations.
std::shared_ptr<SchedulingAgent> create_scheduling_agent(SchedulingAgentOptions options = {});

}  // namespace vendrask::agents::scheduling
