#include "agents/agent.hpp"

#include "agents/errors.hpp"

namespace vendrask::runtime {

std::shared_ptr<Agent> Agent::clone(AgentOverrides overrides) const {
    auto copy = std::make_shared<Agent>(*this);
    if (overrides.name) copy->name = std::move(*overrides.name);
    if (overrides.handoff_description) copy->handoff_description = std::move(*overrides.handoff_description);
    if (overrides.instructions) copy->instructions = std::move(*overrides.instructions);
    if (overrides.tools) copy->tools = std::move(*overrides.tools);
    if (overrides.handoffs) copy->handoffs = std::move(*overrides.handoffs);
    if (overrides.input_guardrails) copy->input_guardrails = std::move(*overrides.input_guardrails);
    if (overrides.model) copy->model = std::move(*overrides.model);
    if (overrides.model_settings) copy->model_settings = std::move(*overrides.model_settings);
    if (overrides.output_type) copy->output_type = std::move(*overrides.output_type);
    return copy;
}

std::string Agent::get_system_prompt(RunContextWrapper& context) const {
    if (const auto* text = std::get_if<std::string>(&instructions)) return *text;
    const auto& fn = std::get<InstructionsFunction>(instructions);
    if (!fn) return {};
    return fn(context, *this);
}

std::string& Agent::instructions_text() {
    auto* text = std::get_if<std::string>(&instructions);
    if (!text) throw UserError("Agent '" + name + "' has instructions computed by a function, not text");
    return *text;
}

const std::string& Agent::instructions_text() const {
    const auto* text = std::get_if<std::string>(&instructions);
    if (!text) throw UserError("Agent '" + name + "' has instructions computed by a function, not text");
    return *text;
}

void Agent::append_instructions(std::string_view text) { instructions_text().append(text); }

}  // namespace vendrask::runtime
