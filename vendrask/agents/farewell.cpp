/*
 * Picks the farewell agent's instruction text and forwards the caller's settings to
 * `_build_agent`. Tools and single_reply are left out of the call, so the builder's defaults
 * apply: no tools and no suffix.
 */
#include "vendrask/agents/farewell.hpp"

#include "vendrask/prompts.hpp"

namespace vendrask::agents::farewell {

std::shared_ptr<FarewellAgent> create_farewell_agent(FarewellAgentOptions options) {
    // Only one branch is evaluated, so custom_message is not even read when custom text is
    // present.
    std::string instructions =
        (options.custom_instructions && !options.custom_instructions->empty())
            ? *options.custom_instructions
            : prompts::get_farewell_prompt({.custom_message = std::move(options.custom_message)});
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(FAREWELL_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::farewell
