#include "vendrask/agents/usage.hpp"

#include "vendrask/prompts/usage.hpp"

namespace vendrask::agents::usage {

std::shared_ptr<UsageAgent> create_usage_agent(UsageAgentOptions options) {
    const bool has_usage_content = !options.usage_description.empty() || !options.contact_channels_text.empty() ||
                                   !options.faq_text.empty() || !options.how_to_order.empty() ||
                                   !options.system_context.empty();
    std::string instructions;
    if (options.custom_instructions && !options.custom_instructions->empty()) {
        instructions = *options.custom_instructions;
    } else if (has_usage_content) {
        instructions = prompts::usage::get_usage_prompt({
            .description = std::move(options.usage_description),
            .contact_channels_text = std::move(options.contact_channels_text),
            .faq_text = std::move(options.faq_text),
            .how_to_order = std::move(options.how_to_order),
            .system_context = std::move(options.system_context),
        });
    } else {
        instructions = std::string(DEFAULT_USAGE_INSTRUCTIONS);
    }
    if (!options.yaml_instructions.empty()) {
        instructions += "\n\n" + options.yaml_instructions;
    }
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(USAGE_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::usage
