#include "vendrask/agents/interview.hpp"

#include "vendrask/prompts.hpp"

namespace vendrask::agents::interview {

std::shared_ptr<InterviewAgent> create_interview_agent(InterviewAgentOptions options) {
    std::string instructions =
        (options.custom_instructions && !options.custom_instructions->empty())
            ? *options.custom_instructions
            : prompts::get_interview_prompt({.interview_template = std::move(options.interview_template),
                                             .interview_questions = std::move(options.interview_questions)});
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(INTERVIEW_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::interview
