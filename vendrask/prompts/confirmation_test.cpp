/*
 * Checks the confirmation prompt as a whole against golden texts, and in detail by counting how
 * often each inserted text occurs. It also runs the dialect transforms over the prompt, because
 * they find the steps by their bracketed marker lines and so depend on its layout. The last test
 * holds the builder to the same output as the function.
 */
#include "vendrask/prompts/confirmation.hpp"

#include "tests/prompt_texts.hpp"
#include "vendrask/prompts/dialect/transforms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vendrask::prompts::confirmation;
namespace pt = vendrask::testing::prompt_texts;
namespace transforms = vendrask::prompts::dialect::transforms;

// Counts hits that do not overlap, since the search resumes behind each one: "aa" occurs once in
// "aaa". The needle must not be empty, because an empty one is found again at the same position
// and the loop would not end.
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

TEST(ConfirmationPrompt, DefaultPromptUsesTheThreeDefaultTexts) {
    const std::string text = get_confirmation_prompt();
    EXPECT_EQ(text, pt::golden("confirmation.default"));
    EXPECT_EQ(ConfirmationPromptBuilder{}.build(), text);
    // Two, because the scope text goes into both the introduction and the rollback step.
    EXPECT_EQ(count(text, DEFAULT_CONFIRMATION_ABOUT), 2u);
    EXPECT_EQ(count(text, DEFAULT_CONFIRMATION_TEMPLATE), 1u);
    EXPECT_EQ(count(text, DEFAULT_CONFIRMATION_FORMAT), 1u);
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.back(), '\n');
}

TEST(ConfirmationPrompt, EachTextFallsBackOnItsOwnAndBlanksAreValues) {
    const std::string text =
        get_confirmation_prompt({.confirmation_about = "Regras de reembolso.", .confirmation_format = " "});
    EXPECT_EQ(text, pt::golden("confirmation.about"));
    EXPECT_EQ(count(text, "Regras de reembolso."), 2u);
    EXPECT_EQ(count(text, DEFAULT_CONFIRMATION_ABOUT), 0u);
    EXPECT_EQ(count(text, DEFAULT_CONFIRMATION_TEMPLATE), 1u);
    EXPECT_EQ(count(text, DEFAULT_CONFIRMATION_FORMAT), 0u);
    // The single blank is the whole format text; the two breaks after it are the section's own end
    // and the one put between sections.
    EXPECT_NE(text.find("seguindo o padrão:\n \n\n"), std::string::npos);
    EXPECT_NE(text.find("temas fora de:\nRegras de reembolso.\n- Solicite ao triage_agent"), std::string::npos);
}

TEST(ConfirmationPrompt, SectionMarkersFollowTheStepChain) {
    // The step chain near the top names the same steps but yields no markers, because there they
    // share one line. The names are copied strings, so they outlive the temporary prompt.
    const auto markers = transforms::detail::find_section_markers(get_confirmation_prompt());
    std::vector<std::string> names;
    for (const auto& m : markers) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"READ", "SUMMARY", "EXTRACT", "CLARIFY", "CONFIRMATION", "REVIEW",
                                               "FORMAT", "ROLLBACK", "OUTPUT"}));
}

// A value holding a line that is a marker is inserted unchanged; the transforms then
// see one more section.
TEST(ConfirmationPrompt, ValuesAreInsertedUnchangedEvenWhenTheyHoldMarkers) {
    const std::string templ = "1. Verifique.\n[EXTRA]\n2. Conclua.";
    const std::string text = get_confirmation_prompt({.confirmation_template = templ});
    EXPECT_NE(text.find("usando o template:\n" + templ + "\n- (Raciocínio interno) Produza"), std::string::npos);
    // Nine steps plus [EXTRA] make ten.
    EXPECT_EQ(transforms::detail::find_section_markers(text).size(), 10u);
    // A section's body runs to the next marker, so [EXTRA] takes over the rest of the confirmation
    // step, including the fixed line after the template.
    EXPECT_NE(transforms::apply_claude(text).find("<section name=\"extra\">\n2. Conclua.\n- (Raciocínio interno) Produza"),
              std::string::npos);
}

TEST(ConfirmationPromptBuilder, BuildsWhatThePromptFunctionBuilds) {
    // Three different values, so swapped fields would show as well as missing ones.
    const ConfirmationPromptBuilder builder{
        .confirmation_about = "A", .confirmation_template = "T", .confirmation_format = "F"};
    EXPECT_EQ(builder.build(),
              get_confirmation_prompt({.confirmation_about = "A", .confirmation_template = "T", .confirmation_format = "F"}));
}

}  // namespace
