/*
 * Builds the answer agent by choosing its instruction text, custom or generated from the template
 * and context defaults, and passing it with the remaining options to the shared role builder.
 */
#include "vendrask/agents/answer.hpp"

#include "vendrask/agents/internal.hpp"
#include "vendrask/prompts/answer.hpp"

namespace vendrask::agents::answer {

std::shared_ptr<AnswerAgent> create_answer_agent(AnswerAgentOptions options) {
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        // Moves these three fields out of options, so nothing after this may read them.
        return prompts::answer::get_answer_prompt({
            .answer_template = std::move(options.answer_template),
            .context_defaults_values = std::move(options.context_defaults_values),
            .context_defaults_announce_template = std::move(options.context_defaults_announce_template),
        });
    });
    return internal::build_role_agent(options, ANSWER_HANDOFF_DESCRIPTION, std::move(instructions));
}

}  // namespace vendrask::agents::answer
