#include "vendrask/agents/answer.hpp"

#include "vendrask/prompts/answer.hpp"

namespace vendrask::agents::answer {

std::shared_ptr<AnswerAgent> create_answer_agent(AnswerAgentOptions options) {
    std::string instructions;
    if (options.custom_instructions && !options.custom_instructions->empty()) {
        instructions = *options.custom_instructions;
    } else {
        instructions = prompts::answer::get_answer_prompt({
            .answer_template = std::move(options.answer_template),
            .context_defaults_values = std::move(options.context_defaults_values),
            .context_defaults_announce_template = std::move(options.context_defaults_announce_template),
        });
    }
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(ANSWER_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::answer
