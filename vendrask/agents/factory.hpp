// The common builder of the role agents.
//
// Every role factory resolves its instruction text and hands it, with its fixed
// handoff description and the caller's settings, to `_build_agent`, which returns a new
// runtime agent:
//   - `name`, `handoff_description` as given;
//   - `instructions`: the given text, then the style text appended as it is (style texts
//     bring their own leading line breaks), then, in single-reply mode, SINGLE_REPLY_SUFFIX;
//     that text then goes through the instruction step (vendrask/optim/instructions.hpp):
//     an optimised prompt cached for it, its model and provider replaces it, otherwise
//     the `prompt_dialect` setting's dialect is applied (default "gpt": unchanged);
//   - `handoffs`, `tools`, input guardrails: the agent's own lists, holding what was
//     given (empty when nothing was given); callers may replace or append to them;
//   - `model`: the given model name or model object; none (or an empty name) leaves the
//     runtime's default model.
#pragma once

#include "agents/agent.hpp"
#include "agents/tool.hpp"
#include "vendrask/guardrails.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::agents::factory {

using AgentList = std::vector<std::shared_ptr<runtime::Agent>>;
using ToolList = std::vector<std::shared_ptr<runtime::Tool>>;
using GuardrailList = std::vector<guardrails::GuardrailCallable>;

// Appended in single-reply mode: the agent gives one reply and then goes back to triage.
inline constexpr std::string_view SINGLE_REPLY_SUFFIX =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. "
    "Você só pode dar UMA resposta antes de transferir.";

struct BuildAgentOptions {
    std::string name;
    std::string instructions;
    std::string handoff_description;
    std::optional<AgentList> handoffs;
    std::optional<ToolList> tools;
    std::optional<GuardrailList> guardrails;
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
    // The provider serving `model`, for the optimised-prompt lookup; none: the settings'
    // provider for a model given by name; for a model object, the provider it was built
    // for (utils::provhub::build_model_for_agent), else no lookup.
    std::optional<std::string> provider;
};

std::shared_ptr<runtime::Agent> _build_agent(BuildAgentOptions options);

}  // namespace vendrask::agents::factory
