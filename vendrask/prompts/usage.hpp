// Instruction text of the usage agent, built from the client's usage texts.
#pragma once

#include <string>

namespace vendrask::prompts::usage {

struct UsagePromptOptions {
    std::string description;             // what the agent covers
    std::string contact_channels_text;   // formatted contact channels
    std::string faq_text;                // formatted frequent questions
    std::string how_to_order;            // how to place an order
    std::string system_context;          // further business rules or context
};

// Each non-empty text becomes one "## " block of the CONTEXT section, in the order of the
// options; empty texts are left out.
std::string get_usage_prompt(const UsagePromptOptions& options = {});

}  // namespace vendrask::prompts::usage
