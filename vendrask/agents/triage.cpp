/*
 * Settles the triage agent's instructions in a fixed order, base text first, then prefix, then
 * suffix, and passes them with the remaining options to the factory.
 */
#include "vendrask/agents/triage.hpp"

#include "vendrask/prompts.hpp"

namespace vendrask::agents::triage {

std::shared_ptr<TriageAgent> create_triage_agent(TriageAgentOptions options) {
    // A custom text that is present but empty counts as not given, and the keyword prompt is used.
    std::string instructions = (options.custom_instructions && !options.custom_instructions->empty())
                                   ? *options.custom_instructions
                                   : prompts::get_triage_prompt(options.keywords_text);
    // Prefix and suffix wrap whichever base was chosen: "A" around "B" with suffix "C" gives
    // "A\n\nB\n\nC".
    if (options.custom_prompt_prefix && !options.custom_prompt_prefix->empty()) {
        instructions = *options.custom_prompt_prefix + "\n\n" + instructions;
    }
    if (options.custom_prompt_suffix && !options.custom_prompt_suffix->empty()) {
        instructions += "\n\n" + *options.custom_prompt_suffix;
    }
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(TRIAGE_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::triage
