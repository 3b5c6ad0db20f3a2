/*
 * Checks the answer prompt and its optional block of context defaults. The AnswerPrompt tests call
 * get_answer_prompt and compare the result with golden texts, with fragments or with the plain
 * default prompt. The ContextDefaultsBlock tests mostly call detail::build_context_defaults_block
 * directly and spell out the exact result, put together from HEAD and ANNOUNCE_LINE. The last test
 * ties AnswerPromptBuilder to the same prompt function.
 */
#include "vendrask/prompts/answer.hpp"

#include "core/errors.hpp"
#include "tests/prompt_texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vendrask::prompts::answer;
using vendrask::core::Json;
namespace pt = vendrask::testing::prompt_texts;
namespace detail = vendrask::prompts::answer::detail;

// Ends without a line break, so the expected strings add their own "\n\n" after it. The wording is
// written out here, so a change to the block's heading needs the same change in this constant.
const std::string HEAD =
    "## Defaults quando dados do usuário estão ausentes\n"
    "Quando algum campo abaixo não estiver presente em ``user_context.metadata``,\n"
    "assuma o valor padrão SEM perguntar ao usuário e prossiga com a resposta.";
const std::string ANNOUNCE_LINE =
    "Quando aplicar qualquer um dos defaults acima, inicie a resposta com a linha a seguir (substitua os "
    "placeholders ``{campo}`` pelos valores realmente assumidos; emita UMA única vez por conversa):";

TEST(AnswerPrompt, DefaultPromptMatchesTheGolden) {
    const std::string text = get_answer_prompt();
    EXPECT_EQ(text, pt::golden("answer.default"));
    EXPECT_EQ(AnswerPromptBuilder{}.build(), text);
    // An empty template leaves a line holding only the two spaces of the route head.
    EXPECT_NE(text.find("como guia:\n  \n- (Raciocínio interno) Identifique"), std::string::npos);
}

TEST(AnswerPrompt, DefaultsBlockMatchesTheGolden) {
    const Json values = {{"uf", "SP"},  {"dias", 3},       {"ativo", true},
                         {"nada", nullptr}, {"taxa", 0.5}, {"lista", {"a", 1}},
                         {"extra", {{"nota", "it's"}, {"n", -2}}}};
    EXPECT_EQ(get_answer_prompt({.answer_template = "Plano: {plano}\nValor: {valor}",
                                 .context_defaults_values = values,
                                 .context_defaults_announce_template = "  Considerei {campo} = {valor}.\n"}),
              pt::golden("answer.defaults"));
}

TEST(AnswerPrompt, TemplateKeepsItsLinesAndOnlyTheFirstIsIndented) {
    // The template's trailing blank and line break survive: that break plus the one the prompt
    // adds leaves an empty line before the next step.
    const std::string text = get_answer_prompt({.answer_template = "Linha 1\nLinha 2 \n"});
    EXPECT_NE(text.find("como guia:\n  Linha 1\nLinha 2 \n\n- (Raciocínio interno) Identifique"), std::string::npos);
}

TEST(AnswerPrompt, NoValuesAndBlankAnnounceGiveNoBlock) {
    const std::string plain = get_answer_prompt();
    EXPECT_EQ(get_answer_prompt({.context_defaults_values = Json::object()}), plain);
    EXPECT_EQ(get_answer_prompt({.context_defaults_values = Json(nullptr)}), plain);
    // U+3000 is white space outside ASCII, so trimming only ASCII blanks would let this template
    // count as text and produce a block.
    EXPECT_EQ(get_answer_prompt({.context_defaults_announce_template = " \t\n\u3000"}), plain);
    EXPECT_EQ(get_answer_prompt({.context_defaults_values = Json::object(), .context_defaults_announce_template = ""}),
              plain);
    // The comparisons above would also hold if every one of these texts had the block, so its
    // absence is checked separately.
    EXPECT_EQ(plain.find("## Defaults"), std::string::npos);
}

TEST(AnswerPrompt, BlockIsTheSecondSection) {
    const std::string text = get_answer_prompt({.context_defaults_values = Json{{"uf", "SP"}}});
    const std::string prefix =
        std::string(ANSWER_INTRO) + "\n" + HEAD + "\n\n- uf: 'SP'\n" + std::string(ANSWER_MODULES) + "\n";
    EXPECT_EQ(text.rfind(prefix, 0), 0u);
    // Each + 1 skips the line break that follows a section. The rest must equal the plain prompt
    // after its intro and modules, so the block changes nothing behind it.
    EXPECT_EQ(text.substr(prefix.size()), get_answer_prompt().substr(ANSWER_INTRO.size() + 1 + ANSWER_MODULES.size() + 1));
}

TEST(ContextDefaultsBlock, Shapes) {
    EXPECT_EQ(detail::build_context_defaults_block(std::nullopt, std::nullopt), "");
    EXPECT_EQ(detail::build_context_defaults_block(Json::object(), "  "), "");
    // One value, no announce template: five lines.
    EXPECT_EQ(detail::build_context_defaults_block(Json{{"plano", "básico"}}, std::nullopt),
              HEAD + "\n\n- plano: 'básico'");
    // Announce template only: trimmed at both ends, placeholders untouched, no value lines.
    EXPECT_EQ(detail::build_context_defaults_block(std::nullopt, "\n Assumi {campo}={valor} .\t"),
              HEAD + "\n\n" + ANNOUNCE_LINE + "\n\nAssumi {campo}={valor} .");
    // Both: values first, then the announce part, each after one empty line.
    EXPECT_EQ(detail::build_context_defaults_block(Json{{"a", 1}, {"b", ""}}, "X"),
              HEAD + "\n\n- a: 1\n- b: ''\n\n" + ANNOUNCE_LINE + "\n\nX");
    // Values that are empty or blank texts still count.
    EXPECT_EQ(detail::build_context_defaults_block(Json{{"vazio", " "}}, std::nullopt), HEAD + "\n\n- vazio: ' '");
}

TEST(ContextDefaultsBlock, ValuesAreWrittenInLiteralNotation) {
    struct Case {
        Json value;
        std::string literal;
    };
    // The literals have the form of Python's repr. A text takes single quotes unless it holds '
    // and no "; with both, the ' is escaped. Non-printing characters become escapes, while ç and
    // the emoji stay. A whole float keeps its ".0", which tells 1.0 from an integer, and exponents
    // appear for 0.00001 and 1e16 but not for 0.0001.
    const std::vector<Case> cases = {
        {"São Paulo", "'São Paulo'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a\\b", "'a\\\\b'"},
        {"linha 1\nlinha 2\t\r", "'linha 1\\nlinha 2\\t\\r'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"a\u00a0b\u2028c", "'a\\xa0b\\u2028c'"},
        {"\U000E0001", "'\\U000e0001'"},
        {"ç😀", "'ç😀'"},
        {3, "3"},
        {-7, "-7"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1234.5, "1234.5"},
        {1e16, "1e+16"},
        {1.5e-05, "1.5e-05"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {Json::array({"a", 1, nullptr}), "['a', 1, None]"},
        {Json::array(), "[]"},
        {Json{{"x", 1}, {"y", Json::array({true})}}, "{'x': 1, 'y': [True]}"},
        {Json::object(), "{}"},
    };
    for (const auto& c : cases) {
        // Comparing written text also works for NaN, which as a number is unequal even to itself.
        EXPECT_EQ(detail::build_context_defaults_block(Json{{"k", c.value}}, std::nullopt), HEAD + "\n\n- k: " + c.literal)
            << c.literal;
    }
}

TEST(ContextDefaultsBlock, TopLevelKeysArePlainAndKeepTheirOrder) {
    // With sorted keys alfa would come before zeta. A top-level key is copied bare, quotes
    // included, whereas the nested key chave is written as a quoted literal.
    const Json values = {{"zeta", 1}, {"alfa 'b'", {{"chave", "v"}}}, {"meio", Json::array({Json::object()})}};
    EXPECT_EQ(detail::build_context_defaults_block(values, std::nullopt),
              HEAD + "\n\n- zeta: 1\n- alfa 'b': {'chave': 'v'}\n- meio: [{}]");
}

TEST(ContextDefaultsBlock, ValuesThatAreNotAMappingAreATypeError) {
    // A null Json counts as no values, but an array or a string is rejected, and the error also
    // passes out through get_answer_prompt.
    EXPECT_THROW(detail::build_context_defaults_block(Json::array({"a"}), std::nullopt), vendrask::core::TypeError);
    EXPECT_THROW(get_answer_prompt({.context_defaults_values = Json("uf=SP")}), vendrask::core::TypeError);
}

TEST(AnswerPromptBuilder, BuildsWhatThePromptFunctionBuilds) {
    // All three fields are set, so one that build() did not pass on would make the texts differ.
    const AnswerPromptBuilder builder{.answer_template = "T",
                                      .context_defaults_values = Json{{"uf", "RJ"}},
                                      .context_defaults_announce_template = "A {campo}"};
    EXPECT_EQ(builder.build(), get_answer_prompt({.answer_template = "T",
                                                  .context_defaults_values = Json{{"uf", "RJ"}},
                                                  .context_defaults_announce_template = "A {campo}"}));
}

}  // namespace
