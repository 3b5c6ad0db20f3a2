/*
 * Builds the final instruction text, settles the model, runs the text through the instruction step
 * and moves everything into a new agent. The order counts: the step's target is derived from the
 * model, so an empty name must already have become "no model".
 */
#include "vendrask/agents/factory.hpp"

#include "vendrask/optim/instructions.hpp"

namespace vendrask::agents::factory {

std::shared_ptr<runtime::Agent> _build_agent(BuildAgentOptions options) {
    std::string instructions = std::move(options.instructions);
    instructions += options.style_instructions;
    if (options.single_reply) {
        instructions += SINGLE_REPLY_SUFFIX;
    }
    runtime::ModelRef model = std::move(options.model);
    // For a model object or no model get_if gives null, and the check stops before empty().
    if (const auto* model_name = std::get_if<std::string>(&model); model_name && model_name->empty()) {
        model = std::monostate{};
    }
    instructions = optim::instructions::_apply_dialect_to_instructions(
        std::move(instructions), optim::instructions::target_for(model, options.provider));
    auto agent = std::make_shared<runtime::Agent>();
    agent->name = std::move(options.name);
    agent->handoff_description = std::move(options.handoff_description);
    agent->instructions = std::move(instructions);
    if (options.tools) {
        agent->tools = std::move(*options.tools);
    }
    if (options.handoffs) {
        agent->handoffs = std::move(*options.handoffs);
    }
    if (options.guardrails) {
        agent->input_guardrails = std::move(*options.guardrails);
    }
    // Moved last, since target_for above still reads it.
    agent->model = std::move(model);
    return agent;
}

}  // namespace vendrask::agents::factory
