#include "vendrask/agents/confirmation.hpp"

#include "vendrask/prompts/confirmation.hpp"

#include <gtest/gtest.h>

namespace vendrask::agents::confirmation {
namespace {

TEST(ConfirmationAgent, InstructionsFromThePromptBuilderOrCustomText) {
    auto agent = create_confirmation_agent(
        {.confirmation_about = "Regras de troca", .confirmation_template = "", .confirmation_format = "Sim/Não"});
    EXPECT_EQ(agent->name, "Confirmation Agent");
    EXPECT_EQ(agent->instructions_text(),
              prompts::confirmation::get_confirmation_prompt(
                  {.confirmation_about = "Regras de troca", .confirmation_format = "Sim/Não"}));
    EXPECT_EQ(agent->handoff_description, std::string(CONFIRMATION_HANDOFF_DESCRIPTION));
    auto custom = create_confirmation_agent({.custom_instructions = "Outro texto."});
    EXPECT_EQ(custom->instructions_text(), "Outro texto.");
}

}  // namespace
}  // namespace vendrask::agents::confirmation
