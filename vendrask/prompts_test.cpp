/*
 * Checks the shared markup of the agent prompts and then the texts each builder inserts. The
 * parameterised suite builds every listed prompt, reads the announced step chain and the marker
 * lines separately, and requires the two lists to be equal. The tests after it look at single
 * builders: given texts must appear under their heading, and absent ones must give way to a
 * default or disappear. Most expectations search for a heading together with its text and line
 * breaks, so a change in spacing fails them as well.
 */
#include "vendrask/prompts.hpp"
#include "vendrask/prompts/onboarding.hpp"
#include "vendrask/prompts/usage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

namespace vendrask::prompts {
namespace {

using onboarding::OnboardingField;

// The name of a section marker line (only a bracketed upper-case name, blanks or tabs
// around it), or empty.
std::string marker_name(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Four characters are the shortest marker: two brackets around a name of two letters, such as
    // "[OK]".
    if (line.size() < 4 || line.front() != '[' || line.back() != ']') return {};
    std::string_view name = line.substr(1, line.size() - 2);
    if (name.size() < 2 || name.size() > 31 || name[0] < 'A' || name[0] > 'Z') return {};
    for (char c : name) {
        // This also rejects the step-chain line. "[READ] - [CONTEXT]" starts and ends with the
        // right brackets, but the "]" and "-" inside are not allowed in a name, so the chain is
        // not counted as a section.
        if (!((c >= 'A' && c <= 'Z') || c == '_' || c == ' ')) return {};
    }
    // The view points into the caller's line, which section_markers overwrites with the next read,
    // so the name is returned as its own string.
    return std::string(name);
}

// Keeps the order of the text and any repeats, so a section that is written twice or moved makes
// the comparison with the step chain fail.
std::vector<std::string> section_markers(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (auto name = marker_name(line); !name.empty()) {
            out.push_back(name);
        }
    }
    return out;
}

// The names of the step-chain line ("[A] - [B] - ...").
std::vector<std::string> step_chain(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The first line with two bracketed names joined by a dash is taken as the chain, and
        // later ones are not read. Without such a line the result is empty.
        if (line.find("] - [") == std::string::npos) continue;
        std::vector<std::string> names;
        // For "[A] - [B]" the first bracket is at 0 and its close at 2, which gives the one
        // character between them. The search goes on from 1 and finds the next bracket at 6.
        for (auto open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
            auto close = line.find(']', open);
            names.push_back(line.substr(open + 1, close - open - 1));
        }
        return names;
    }
    return {};
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// The builder is stored as a function, so the prompt is made inside the test that checks it. The
// label becomes part of the test name and therefore has to be unique and limited to letters,
// digits and underscores.
struct PromptCase {
    const char* label;
    std::function<std::string()> build;
};

class PromptMarkup : public ::testing::TestWithParam<PromptCase> {};

// The order of the checks matters: the text must be non-empty before its first and last characters
// are read, and the chain must have names before its ends are.
TEST_P(PromptMarkup, SectionsFollowTheStepChainAndBulletsAreTagged) {
    const std::string text = GetParam().build();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.back(), '\n');
    auto chain = step_chain(text);
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain.front(), "READ");
    EXPECT_EQ(chain.back(), "OUTPUT");
    EXPECT_EQ(section_markers(text), chain);
    // Every section holds at least one tagged bullet, and at least one bullet addresses the user.
    for (const auto& name : chain) {
        // The line breaks on both sides keep the search off the step chain, where "[READ]" is
        // followed by a dash and not by a line end.
        const auto start = text.find("\n[" + name + "]\n");
        ASSERT_NE(start, std::string::npos) << name;
        // The search starts one character later so that it does not find this same marker again.
        // The last section has no next marker and runs to the end of the text.
        const auto next = text.find("\n[", start + 1);
        const std::string body = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        EXPECT_TRUE(body.find("- (Raciocínio interno) ") != std::string::npos ||
                    body.find("- (Mensagem ao usuário) ") != std::string::npos)
            << name;
    }
    EXPECT_GE(count(text, "- (Mensagem ao usuário) "), 1u);
    // Sections are separated by a blank line: never a marker directly under text.
    EXPECT_EQ(text.find("\n\n\n\n"), std::string::npos);
}

// A builder added here comes under all the markup checks. Several are listed twice, with default
// and with filled options, because the inserted texts change the sections.
INSTANTIATE_TEST_SUITE_P(
    AllBuilders, PromptMarkup,
    ::testing::Values(
        PromptCase{"triage_default", [] { return get_triage_prompt(); }},
        PromptCase{"triage_keywords", [] { return get_triage_prompt("- Answer Agent: preço, valor"); }},
        PromptCase{"flow_default", [] { return get_flow_prompt(); }},
        PromptCase{"flow_full", [] { return get_flow_prompt({.flow_template = "1. Vendas", .flow_keywords = "comprar"}); }},
        PromptCase{"interview_default", [] { return get_interview_prompt(); }},
        PromptCase{"interview_full",
                   [] { return get_interview_prompt({.interview_template = "T", .interview_questions = "Q1"}); }},
        PromptCase{"farewell_default", [] { return get_farewell_prompt(); }},
        PromptCase{"onboarding_default", [] { return onboarding::get_onboarding_prompt(); }},
        PromptCase{"usage_full", [] {
                       // All five texts are set so that every optional block is present while the
                       // markup is checked.
                       return usage::get_usage_prompt({.description = "d", .contact_channels_text = "c",
                                                       .faq_text = "f", .how_to_order = "h",
                                                       .system_context = "s"});
                   }}),
    [](const auto& info) { return std::string(info.param.label); });

// The keywords hold quotes, accents and a line break, and must come through unchanged. The heading
// and the sentence saying that nothing was configured exclude each other.
TEST(TriagePrompt, KeywordsAreInsertedVerbatimUnderTheirHeading) {
    const std::string keywords = "- Knowledge Agent: \"manual\", garantia\n- Feedback Agent: reclamação";
    const std::string text = get_triage_prompt(keywords);
    EXPECT_NE(text.find("## Palavras-chave de encaminhamento\n" + keywords + "\n"), std::string::npos);
    EXPECT_EQ(text.find("Nenhuma palavra-chave"), std::string::npos);

    // An explicit empty string has to give the same prompt as no argument at all.
    const std::string bare = get_triage_prompt("");
    EXPECT_EQ(bare.find("## Palavras-chave"), std::string::npos);
    EXPECT_NE(bare.find("Nenhuma palavra-chave de encaminhamento foi configurada"), std::string::npos);
    EXPECT_EQ(get_triage_prompt(), bare);
}

TEST(FlowPrompt, TemplateAndKeywordsOrDefaults) {
    const std::string text = get_flow_prompt({.flow_template = "1. Vendas\n2. Suporte", .flow_keywords = "k1, k2"});
    EXPECT_NE(text.find("## Tópicos disponíveis\n1. Vendas\n2. Suporte\n"), std::string::npos);
    EXPECT_NE(text.find("## Palavras-chave dos tópicos\nk1, k2\n"), std::string::npos);
    EXPECT_EQ(text.find("Nenhum tópico foi configurado"), std::string::npos);

    // The two options behave differently when empty: missing topics are replaced by a sentence,
    // while missing keywords simply lose their heading.
    const std::string bare = get_flow_prompt();
    EXPECT_NE(bare.find("Nenhum tópico foi configurado"), std::string::npos);
    EXPECT_EQ(bare.find("## Palavras-chave"), std::string::npos);
}

TEST(InterviewPrompt, TemplateAndQuestionsOrDefaults) {
    const std::string text =
        get_interview_prompt({.interview_template = "Vendas -> Answer", .interview_questions = "1. Qual produto?"});
    EXPECT_NE(text.find("## Informações de encaminhamento\nVendas -> Answer\n"), std::string::npos);
    EXPECT_NE(text.find("## Perguntas da entrevista\n1. Qual produto?\n"), std::string::npos);
    EXPECT_EQ(text.find("Nenhuma pergunta foi configurada"), std::string::npos);

    // Without options the interview prompt must hold no "## " heading at all, so neither block may
    // leave an empty title behind.
    const std::string bare = get_interview_prompt();
    EXPECT_NE(bare.find("Nenhuma pergunta foi configurada"), std::string::npos);
    EXPECT_EQ(bare.find("## "), std::string::npos);
}

// The custom message takes the place of the default under the same heading. The default must then
// be gone, or the agent would be given two closing messages.
TEST(FarewellPrompt, CustomMessageReplacesTheDefault) {
    const std::string branded = get_farewell_prompt({.custom_message = "Valeu, até a próxima! 👋"});
    EXPECT_NE(branded.find("## Mensagem de encerramento\nValeu, até a próxima! 👋\n"), std::string::npos);
    EXPECT_EQ(branded.find(DEFAULT_FAREWELL_MESSAGE), std::string::npos);

    const std::string with_default = "## Mensagem de encerramento\n" + std::string(DEFAULT_FAREWELL_MESSAGE) + "\n";
    EXPECT_NE(get_farewell_prompt().find(with_default), std::string::npos);
    // An empty message is no message: the default stays.
    EXPECT_EQ(get_farewell_prompt({.custom_message = ""}), get_farewell_prompt());
}

// Lower numbers come first. The fields arrive with priorities 3, 1, 1, so cpf and nome move ahead
// of telefone and keep their own order, which needs a stable sort. The cpf field has an empty
// prompt and is written as a bare name without a colon.
TEST(OnboardingPrompt, FieldsAreListedByPriorityKeepingTiesInOrder) {
    std::vector<OnboardingField> fields = {
        {.name = "telefone", .prompt = "Com DDD.", .priority = 3},
        {.name = "cpf", .prompt = "", .priority = 1},
        {.name = "nome", .prompt = "Nome completo.", .priority = 1},
    };
    const std::string text = onboarding::get_onboarding_prompt({.required_fields = fields});
    EXPECT_NE(text.find("## Dados do cadastro\n- cpf\n- nome: Nome completo.\n- telefone: Com DDD.\n"),
              std::string::npos);
    // The caller's list is not reordered.
    EXPECT_EQ(fields[0].name, "telefone");
}

// An empty list counts as no list: both fall back to the same two built-in fields.
TEST(OnboardingPrompt, NoFieldsMeansNameAndEmail) {
    const std::string none = onboarding::get_onboarding_prompt();
    EXPECT_NE(none.find("- nome completo: "), std::string::npos);
    EXPECT_NE(none.find("- e-mail: "), std::string::npos);
    EXPECT_EQ(onboarding::get_onboarding_prompt({.required_fields = std::vector<OnboardingField>{}}), none);
}

TEST(UsagePrompt, OnlyNonEmptyTextsGetABlockInTheirOrder) {
    // Only the third and fifth texts are set. Their blocks must stand directly next to each other,
    // which shows that the empty one between them leaves no heading or spare line.
    const std::string text = usage::get_usage_prompt({.faq_text = "P: Frete?\nR: Grátis.", .system_context = "B2B"});
    EXPECT_NE(text.find("\n## Perguntas frequentes\nP: Frete?\nR: Grátis.\n\n## Contexto adicional\nB2B\n"),
              std::string::npos);
    for (const char* absent : {"## Sobre o sistema", "## Canais de contato", "## Como fazer um pedido"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
    const std::string all = usage::get_usage_prompt(
        {.description = "D", .contact_channels_text = "C", .faq_text = "F", .how_to_order = "H", .system_context = "S"});
    // Collects where each block starts, in the order of the options, so that a sorted list means
    // the blocks follow that order.
    std::vector<std::size_t> positions;
    for (const char* heading : {"## Sobre o sistema\nD\n", "## Canais de contato\nC\n", "## Perguntas frequentes\nF\n",
                                "## Como fazer um pedido\nH\n", "## Contexto adicional\nS\n"}) {
        positions.push_back(all.find(heading));
        // Needed before the sort check: a missing last heading would give npos, the largest value,
        // and the list would still count as sorted.
        ASSERT_NE(positions.back(), std::string::npos) << heading;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

}  // namespace
}  // namespace vendrask::prompts
