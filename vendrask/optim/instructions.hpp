// The instruction step: prepares an agent's instruction text for the model family that
// will read it, when the agent is built (vendrask/agents/factory.hpp and the feedback
// agent call it).
//
//     auto target = optim::instructions::target_for(model);   // model name + provider
//     agent->instructions = optim::instructions::_apply_dialect_to_instructions(text, target);
//
// In order:
//   1. the optimised-prompt cache (vendrask/optim/cache.hpp, default root) is asked for
//      (instructions, model, provider); a hit is already tuned to its model and replaces
//      the instructions as they are: no dialect is applied on top of it;
//   2. on a miss, the dialect named by the setting `prompt_dialect` (PROMPT_DIALECT,
//      default "gpt": unchanged) is applied with prompts::dialect::transforms::apply_dialect.
// With the default settings and no cache entry, every prompt stays as it is.
//
// The canonical text an optimiser stores under is the agent's whole instruction text as
// the factories assemble it (style and single-reply texts included), which is what an
// agent built with the "gpt" dialect and no cache entry carries.
//
// Errors: none reach the caller: a cache lookup that fails (unreadable root, an entry of
// the wrong shape) is logged at ERROR with the trace and the dialect path is taken.
// Threads: reads the process-wide settings; call it where agents are built.
// Logging: the logger "vendrask.optim.instructions" (the lookup failure; DEBUG for a hit).
#pragma once

#include "agents/agent.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vendrask::optim::instructions {

// What the instructions are prepared for.
struct InstructionTarget {
    // The model name the agent runs on.
    std::string model;
    // The provider serving it; none: a provider-less cache key.
    std::optional<std::string> provider;
    // False when the model or its provider is unknown: the cache is not consulted then
    // (a prompt tuned for another provider must not be served), only the dialect applies.
    bool use_cache = true;
};

// The target of an agent whose model is `model`:
//   - a model name: that name; none or empty: the settings' default_model, else the
//     runtime's default model name. The provider is `provider` when given, else the
//     settings' provider (the default client's);
//   - a model object: its model name when it is a Chat Completions model, and
//     `provider`, else the provider it was built for when it is the model of an agent's
//     own provider setting (utils::provhub::build_model_for_agent, which is how a network
//     gives such agents their model); without a provider (or a name) the cache is not
//     consulted.
InstructionTarget target_for(const runtime::ModelRef& model, const std::optional<std::string>& provider = std::nullopt);

// See the top of this file.
std::string _apply_dialect_to_instructions(std::string instructions, const InstructionTarget& target);

}  // namespace vendrask::optim::instructions
