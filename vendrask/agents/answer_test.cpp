/*
 * Checks how the answer agent's instructions are put together and when the generated prompt is
 * used. Expected texts come from get_answer_prompt itself, so rewording the prompt does not break
 * these tests. What they pin is the choice of source, the order of the parts and the refusal of
 * bad defaults.
 */
#include "vendrask/agents/answer.hpp"

#include "core/errors.hpp"
#include "vendrask/prompts/answer.hpp"

#include <gtest/gtest.h>

namespace vendrask::agents::answer {
namespace {

using core::Json;

TEST(AnswerAgent, InstructionsComeFromTheAnswerPromptWithTheContextDefaults) {
    auto agent = create_answer_agent({
        .answer_template = "Pedido: {numero}",
        .context_defaults_values = Json{{"uf", "SP"}},
        .context_defaults_announce_template = "Considerei {campo} = {valor}.",
        .style_instructions = "\n\nSeja breve.",
        .single_reply = true,
        .model = std::string("m"),
    });
    EXPECT_EQ(agent->name, "Answer Agent");
    EXPECT_EQ(agent->handoff_description, std::string(ANSWER_HANDOFF_DESCRIPTION));
    std::string prompt = prompts::answer::get_answer_prompt({.answer_template = "Pedido: {numero}",
                                                             .context_defaults_values = Json{{"uf", "SP"}},
                                                             .context_defaults_announce_template =
                                                                 "Considerei {campo} = {valor}."});
    // The order is fixed: prompt, then style text, then the single-reply suffix. The style text
    // brings its own leading line breaks.
    EXPECT_EQ(agent->instructions_text(),
              prompt + "\n\nSeja breve." + std::string(factory::SINGLE_REPLY_SUFFIX));
    EXPECT_EQ(std::get<std::string>(agent->model), "m");
    EXPECT_TRUE(agent->tools.empty());
}

TEST(AnswerAgent, CustomInstructionsReplaceThePromptAndBadDefaultsAreRefused) {
    auto agent = create_answer_agent({.answer_template = "x", .custom_instructions = "Responda assim."});
    EXPECT_EQ(agent->instructions_text(), "Responda assim.");
    // An empty custom text counts as not given, so the template prompt is used.
    auto empty_custom = create_answer_agent({.answer_template = "T", .custom_instructions = ""});
    EXPECT_EQ(empty_custom->instructions_text(), prompts::answer::get_answer_prompt({.answer_template = "T"}));
    // An array is neither a mapping nor null. No custom text is set here, so the prompt is really
    // built and the check is reached.
    EXPECT_THROW(create_answer_agent({.context_defaults_values = Json::array({1})}), core::TypeError);
}

}  // namespace
}  // namespace vendrask::agents::answer
