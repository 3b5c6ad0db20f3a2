// Instruction text of the onboarding agent, which welcomes users not found in the
// registry and guides them through the initial registration.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vendrask::prompts::onboarding {

// One piece of data the onboarding agent must collect.
struct OnboardingField {
    std::string name;     // what is collected, e.g. "nome completo"
    std::string prompt;   // how to ask for it or why it is needed; may be empty
    int priority = 0;     // lower numbers are asked first; equal ones keep their order

    bool operator==(const OnboardingField&) const = default;
};

struct OnboardingPromptOptions {
    // The fields to collect. None or an empty list: the agent collects the user's full
    // name and e-mail address.
    std::optional<std::vector<OnboardingField>> required_fields;
};

std::string get_onboarding_prompt(const OnboardingPromptOptions& options = {});

}  // namespace vendrask::prompts::onboarding
