#include "vendrask/agents/confirmation.hpp"

#include "vendrask/agents/internal.hpp"
#include "vendrask/prompts/confirmation.hpp"

namespace vendrask::agents::confirmation {

std::shared_ptr<ConfirmationAgent> create_confirmation_agent(ConfirmationAgentOptions options) {
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        return prompts::confirmation::get_confirmation_prompt({
            .confirmation_about = std::move(options.confirmation_about),
            .confirmation_template = std::move(options.confirmation_template),
            .confirmation_format = std::move(options.confirmation_format),
        });
    });
    return internal::build_role_agent(options, CONFIRMATION_HANDOFF_DESCRIPTION, std::move(instructions));
}

}  // namespace vendrask::agents::confirmation
