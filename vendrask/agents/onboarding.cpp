#include "vendrask/agents/onboarding.hpp"

namespace vendrask::agents::onboarding {

std::shared_ptr<OnboardingAgent> create_onboarding_agent(OnboardingAgentOptions options) {
    std::string instructions =
        (options.custom_instructions && !options.custom_instructions->empty())
            ? *options.custom_instructions
            : prompts::onboarding::get_onboarding_prompt({.required_fields = std::move(options.required_fields)});
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(ONBOARDING_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::onboarding
