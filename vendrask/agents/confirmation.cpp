#include "vendrask/agents/confirmation.hpp"

#include "vendrask/prompts/confirmation.hpp"

namespace vendrask::agents::confirmation {

std::shared_ptr<ConfirmationAgent> create_confirmation_agent(ConfirmationAgentOptions options) {
    std::string instructions;
    if (options.custom_instructions && !options.custom_instructions->empty()) {
        instructions = *options.custom_instructions;
    } else {
        instructions = prompts::confirmation::get_confirmation_prompt({
            .confirmation_about = std::move(options.confirmation_about),
            .confirmation_template = std::move(options.confirmation_template),
            .confirmation_format = std::move(options.confirmation_format),
        });
    }
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(CONFIRMATION_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::confirmation
