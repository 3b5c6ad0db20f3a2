/*
 * Builds the onboarding agent by settling its instructions first, then handing them to the shared
 * role-agent builder.
 */
#include "vendrask/agents/onboarding.hpp"

#include "vendrask/agents/internal.hpp"

namespace vendrask::agents::onboarding {

std::shared_ptr<OnboardingAgent> create_onboarding_agent(OnboardingAgentOptions options) {
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        return prompts::onboarding::get_onboarding_prompt({.required_fields = std::move(options.required_fields)});
    });
    // The lambda may have moved required_fields out of options, so nothing from here on should
    // read that field.
    return internal::build_role_agent(options, ONBOARDING_HANDOFF_DESCRIPTION, std::move(instructions));
}

}  // namespace vendrask::agents::onboarding
