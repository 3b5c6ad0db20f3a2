/*
 * Picks the usage agent's base text from custom instructions, the usage prompt or a fixed default,
 * then adds the YAML instructions and builds the agent.
 */
#include "vendrask/agents/usage.hpp"

#include "vendrask/agents/internal.hpp"
#include "vendrask/prompts/usage.hpp"

namespace vendrask::agents::usage {

std::shared_ptr<UsageAgent> create_usage_agent(UsageAgentOptions options) {
    // Read while the five texts are intact, since the lambda below moves them away. One non-empty
    // text is enough to choose the usage prompt.
    const bool has_usage_content = !options.usage_description.empty() || !options.contact_channels_text.empty() ||
                                   !options.faq_text.empty() || !options.how_to_order.empty() ||
                                   !options.system_context.empty();
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        if (!has_usage_content) return std::string(DEFAULT_USAGE_INSTRUCTIONS);
        return prompts::usage::get_usage_prompt({
            .description = std::move(options.usage_description),
            .contact_channels_text = std::move(options.contact_channels_text),
            .faq_text = std::move(options.faq_text),
            .how_to_order = std::move(options.how_to_order),
            .system_context = std::move(options.system_context),
        });
    });
    // Not counted as usage content above: with only yaml_instructions set, the result is the
    // default text followed by this one.
    if (!options.yaml_instructions.empty()) {
        instructions += "\n\n" + options.yaml_instructions;
    }
    return internal::build_role_agent(options, USAGE_HANDOFF_DESCRIPTION, std::move(instructions));
}

}  // namespace vendrask::agents::usage
