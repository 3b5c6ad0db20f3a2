// The farewell agent: one short, cordial closing message when the user signals the end
// of the conversation. It holds no tools and, by default, hands off to nobody.
#pragma once

#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>

namespace vendrask::agents::farewell {

using FarewellAgent = runtime::Agent;

inline constexpr std::string_view FAREWELL_HANDOFF_DESCRIPTION =
    "Agente especializado em encerrar a conversa de forma cordial quando o usuário se despede. Não realiza "
    "outras ações.";

struct FarewellAgentOptions {
    std::optional<std::string> custom_message;   // the client's closing line, used by the farewell prompt
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Farewell Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the farewell prompt
    std::string style_instructions;
    runtime::ModelRef model;
};

// No tools and no single-reply mode.
std::shared_ptr<FarewellAgent> create_farewell_agent(FarewellAgentOptions options = {});

}  // namespace vendrask::agents::farewell
