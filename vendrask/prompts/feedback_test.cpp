/*
 * Checks the feedback prompt as a whole against goldens and then piece by piece: the ticket type
 * list, the configuration section and the builder. The list tests cut the type section out of a
 * finished prompt and compare it with lines looked up in the shared prompt texts.
 */
#include "vendrask/prompts/feedback.hpp"

#include "tests/prompt_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vendrask::prompts::feedback;
namespace pt = vendrask::testing::prompt_texts;
using Types = std::vector<std::string>;

// The "## Tipos de Ticket" list of a prompt.
std::string types_section(const std::string& prompt) {
    // Both markers include the blank lines around the list, so the result is the bare list without
    // outer line feeds. The heading's length is added to the start and taken off the length for
    // that reason.
    const std::string head = "## Tipos de Ticket\n\n";
    const auto start = prompt.find(head);
    const auto end = prompt.find("\n\n## Informações Necessárias");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return prompt.substr(start + head.size(), end - start - head.size());
}

// Reads the expected line under a key such as "feedback.types_description.duvida". The table in
// feedback.cpp has internal linkage and cannot be reached from here, so the two must be kept
// equal.
std::string line(const std::string& type) { return pt::text("feedback.types_description." + type); }

TEST(FeedbackPrompt, DefaultPromptMatchesTheGolden) {
    EXPECT_EQ(get_feedback_prompt(), pt::golden("feedback.default"));
    EXPECT_EQ(FeedbackPromptBuilder{}.build(), pt::golden("feedback.default"));
    EXPECT_EQ(get_feedback_prompt().rfind("\n\n", 0), 0u);
}

// Covers a known type outside the defaults, an unknown one given twice, and empty strings, which
// must leave their labels standing and not bring back the default values.
TEST(FeedbackPrompt, CustomTypesEmptyPrefixAndServiceLevelMatchTheGolden) {
    const FeedbackPromptOptions options{
        .ticket_types = Types{"outro", "vip", "duvida", "vip"}, .protocol_prefix = "", .sla_message = ""};
    EXPECT_EQ(get_feedback_prompt(options), pt::golden("feedback.custom"));
    const std::string text = get_feedback_prompt(options);
    EXPECT_NE(text.find("- **Prefixo do protocolo**: \n- **Formato**: -YYYYMMDD-XXXXXX\n- **SLA**: \n"),
              std::string::npos);
}

TEST(FeedbackPrompt, DefaultTypesAreTheSixInVocabularyOrderWithoutOutro) {
    EXPECT_EQ(types_section(get_feedback_prompt()), line("duvida") + "\n" + line("feedback") + "\n" +
                                                        line("reclamacao") + "\n" + line("sugestao") + "\n" +
                                                        line("elogio") + "\n" + line("problema"));
    EXPECT_EQ(get_feedback_prompt().find(line("outro")), std::string::npos);
    // An optional that holds an empty vector must act like an absent one; otherwise the heading
    // would stand over no types.
    EXPECT_EQ(get_feedback_prompt({.ticket_types = Types{}}), get_feedback_prompt());
}

TEST(FeedbackPrompt, TypeLines) {
    struct Case {
        Types types;
        std::string expected;
    };
    // Every list here has at least one entry, so the defaults stay out of play. Even an empty name
    // counts as an entry and gives the bare bullet "- ".
    const std::vector<Case> cases = {
        {{"outro"}, line("outro")},
        {{"vip"}, "- vip"},
        {{"Duvida"}, "- Duvida"},  // names are compared exactly
        {{"elogio", "x y", "elogio"}, line("elogio") + "\n- x y\n" + line("elogio")},
        {{""}, "- "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(types_section(get_feedback_prompt({.ticket_types = c.types})), c.expected);
    }
}

TEST(FeedbackPrompt, ConfigurationSectionShowsPrefixTwiceAndServiceLevel) {
    const std::string text = get_feedback_prompt({.protocol_prefix = "ACM", .sla_message = "Em 2 dias."});
    // The fragment runs from the blank line before the heading to the next section, so it also
    // fixes the two blank lines that follow the SLA.
    EXPECT_NE(text.find("\n\n## Configuração\n\n- **Prefixo do protocolo**: ACM\n- **Formato**: ACM-YYYYMMDD-XXXXXX\n"
                        "- **SLA**: Em 2 dias.\n\n\n## Fluxo de Atendimento"),
              std::string::npos);
    const std::string defaults = get_feedback_prompt();
    EXPECT_NE(defaults.find("- **Prefixo do protocolo**: TKT\n- **Formato**: TKT-YYYYMMDD-XXXXXX\n"
                            "- **SLA**: Retornaremos em até 24h úteis.\n"),
              std::string::npos);
}

TEST(FeedbackPrompt, BrandNameDoesNotEnterTheText) {
    EXPECT_EQ(get_feedback_prompt({.brand_name = "Loja Azul"}), get_feedback_prompt());
    EXPECT_EQ(get_feedback_prompt({.brand_name = "Loja Azul"}).find("Loja Azul"), std::string::npos);
}

TEST(FeedbackPromptBuilder, BuildsWhatThePromptFunctionBuilds) {
    const FeedbackPromptBuilder builder{.ticket_types = Types{"problema", "novo"},
                                        .protocol_prefix = "X",
                                        .brand_name = "B",
                                        .sla_message = "S"};
    EXPECT_EQ(builder.build(), get_feedback_prompt({.ticket_types = Types{"problema", "novo"},
                                                    .protocol_prefix = "X",
                                                    .brand_name = "B",
                                                    .sla_message = "S"}));
    // Without this check the test would also pass if both sides ignored their fields and returned
    // the default text.
    EXPECT_NE(builder.build(), get_feedback_prompt());
}

}  // namespace
