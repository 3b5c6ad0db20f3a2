// The answer agent: answers the user's question by following the client's answer
// template with what the conversation collected, then hands back to triage.
#pragma once

#include "core/json.hpp"
#include "vendrask/agents/factory.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vendrask::agents::answer {

using AnswerAgent = runtime::Agent;

inline constexpr std::string_view ANSWER_HANDOFF_DESCRIPTION =
    "Agente que responde a pergunta do usuário seguindo o template de resposta do cliente, "
    "usando as informações já coletadas na conversa.";

struct AnswerAgentOptions {
    std::string answer_template;
    // Field name -> value assumed when the field is missing (a mapping or none).
    std::optional<core::Json> context_defaults_values;
    // Line announcing an assumed value, or none.
    std::optional<std::string> context_defaults_announce_template;
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string name = "Answer Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the answer prompt
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
};

// Instructions: custom_instructions when non-empty, else get_answer_prompt with the
// template and the context defaults. Throws core::TypeError when
// context_defaults_values is neither a mapping nor null.
std::shared_ptr<AnswerAgent> create_answer_agent(AnswerAgentOptions options = {});

}  // namespace vendrask::agents::answer
