// The feedback agent: registers users' questions that need research, product or service
// feedback, complaints, suggestions, compliments and technical problems as tickets with
// a protocol number, and confirms them by e-mail.
//
//     auto agent = create_feedback_agent({.protocol_prefix = "ACM", .email_brand_name = "Acme"});
//
// Building the agent configures the process-wide ticket store (prefix, brand settings,
// allowed ticket types; the tickets file returns to its default location until the next
// configure_feedback_storage call). The agent's tools (criar_ticket,
// enviar_email_confirmacao) keep this call's brand settings, so each agent's e-mails
// carry its own brand whatever the store holds later.
#pragma once

#include "agents/agent.hpp"
#include "vendrask/agents/factory.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::agents::feedback::agent {

// Agents this factory returns (run context: models::ContextNote).
using FeedbackAgent = runtime::Agent;

inline constexpr std::string_view FEEDBACK_HANDOFF_DESCRIPTION =
    "Registra dúvidas, feedbacks, reclamações, sugestões e elogios dos usuários através de tickets com protocolo.";

// Appended in single-reply mode.
inline constexpr std::string_view FEEDBACK_SINGLE_REPLY_SUFFIX =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. "
    "Você só pode dar UMA resposta antes de transferir.";

struct FeedbackAgentOptions {
    std::string protocol_prefix = "TKT";
    std::string email_brand_color = "#4A90D9";
    std::string email_brand_name = "Atendimento";
    std::string email_sla_message = "Retornaremos em até 24h úteis.";
    std::optional<std::vector<std::string>> ticket_types;   // none: the prompt's default list
    std::optional<factory::AgentList> handoffs;
    std::optional<factory::ToolList> tools;                  // appended after the feedback tools
    std::optional<factory::GuardrailList> guardrails;        // input guardrails
    std::string name = "Feedback Agent";
    std::optional<std::string> custom_instructions;          // non-empty: replaces the feedback prompt
    std::string yaml_instructions;                           // appended after two line breaks
    std::string style_instructions;                          // appended as it is
    bool single_reply = false;
    runtime::ModelRef model;                                 // none or empty name: the runtime's default
};

// Instructions: RECOMMENDED_PROMPT_PREFIX, then " " and the custom instructions when
// given and non-empty, else "\n" and the feedback prompt; then "\n\n" + yaml_instructions
// when non-empty, the style text, and the single-reply suffix when asked; that text then
// goes through the instruction step (vendrask/optim/instructions.hpp). Logs
// "Created agent: name=%s, tools=%d, handoffs=%d" at INFO. Errors of the store, the
// prompt, the tools or the runtime reach the caller (after the store was configured).
std::shared_ptr<FeedbackAgent> create_feedback_agent(FeedbackAgentOptions options = {});

}  // namespace vendrask::agents::feedback::agent
