#include "vendrask/agents/interview.hpp"

#include "vendrask/agents/internal.hpp"
#include "vendrask/prompts.hpp"

namespace vendrask::agents::interview {

std::shared_ptr<InterviewAgent> create_interview_agent(InterviewAgentOptions options) {
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        return prompts::get_interview_prompt({.interview_template = std::move(options.interview_template),
                                              .interview_questions = std::move(options.interview_questions)});
    });
    return internal::build_role_agent(options, INTERVIEW_HANDOFF_DESCRIPTION, std::move(instructions));
}

}  // namespace vendrask::agents::interview
