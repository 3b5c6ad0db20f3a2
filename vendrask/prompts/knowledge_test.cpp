/*
 * Checks the prompt text in two ways: whole texts are compared with stored golden texts, and
 * find() looks for fragments that span the seam between a fixed section and an inserted client
 * text. The seam fragments count newlines exactly, so they pin the separation of the sections as
 * well as their order. Some cases also call the detail functions directly, to tie the public
 * function and the builder to them.
 */
#include "vendrask/prompts/knowledge.hpp"

#include "tests/prompt_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vendrask::prompts::knowledge;
namespace pt = vendrask::testing::prompt_texts;
namespace detail = vendrask::prompts::knowledge::detail;

// A separate copy of the heading that must open the rules block; rewording it in the
// implementation makes the exact comparison with build_rules_block fail until both agree.
const std::string RULES_HEADING =
    "## REGRAS OBRIGATÓRIAS (cumprir SEMPRE; valem mesmo quando conflitam com as etapas abaixo)\n";

TEST(KnowledgePrompt, DefaultIsTheRetrievalVariantWithEmptyClientTexts) {
    const std::string text = get_knowledge_prompt();
    EXPECT_EQ(text, pt::golden("knowledge.default"));
    EXPECT_EQ(KnowledgePromptBuilder{}.build(), text);
    // An empty client text still takes its line: the first newline ends the label, the second ends
    // the empty text and the third separates the sections. KNOWLEDGE_MODULES then brings its own
    // leading newline.
    EXPECT_NE(text.find("Os documentos de referência são:\n\n\n" + std::string(KNOWLEDGE_MODULES)), std::string::npos);
    EXPECT_NE(text.find("acionar o RAG:\n\n\n\n[RAG]"), std::string::npos);
    EXPECT_NE(text.find("seguindo o padrão:\n\n\n\n[ROLLBACK]"), std::string::npos);
}

TEST(KnowledgePrompt, DirectVariantMatchesTheGolden) {
    EXPECT_EQ(get_knowledge_prompt({.knowledge_about = "Horário: 8h às 18h.\nTelefone: 0800.",
                                    .knowledge_template = "ignorado",
                                    .knowledge_format = "ignorado",
                                    .knowledge_instructions = "\n  1. Seja breve.\n  2. Cite o horário.\n\n",
                                    .has_rag = false}),
              pt::golden("knowledge.direct"));
}

TEST(KnowledgePrompt, DirectVariantIgnoresTemplateAndFormatAndNeverNamesTheTool) {
    const std::string plain = get_knowledge_prompt({.knowledge_about = "K", .has_rag = false});
    EXPECT_EQ(get_knowledge_prompt(
                  {.knowledge_about = "K", .knowledge_template = "T", .knowledge_format = "F", .has_rag = false}),
              plain);
    EXPECT_EQ(plain.find("go_to_rag"), std::string::npos);
    const std::string rag = get_knowledge_prompt({.knowledge_about = "K"});
    // The search that must fail on the direct text has to succeed on these sections, so the
    // absence checked above cannot come from a misspelled tool name.
    for (std::string_view part : {KNOWLEDGE_RAG, KNOWLEDGE_REVIEW}) {
        EXPECT_NE(part.find("go_to_rag"), std::string::npos);
        EXPECT_NE(rag.find(part), std::string::npos);
    }
    EXPECT_NE(rag.find("[FORMAT]\n- (Raciocínio interno) Formate a resposta da função go_to_rag"), std::string::npos);
}

TEST(KnowledgePrompt, ClientTextsAreInsertedVerbatim) {
    const std::string text = get_knowledge_prompt(
        {.knowledge_about = "  Manual A\n  Manual B  ", .knowledge_template = "doc: {nome}\n", .knowledge_format = "\tF"});
    EXPECT_NE(text.find("Os documentos de referência são:\n  Manual A\n  Manual B  \n\n"), std::string::npos);
    // The template's own final newline is kept, hence three newlines here against two after the
    // texts that end without one.
    EXPECT_NE(text.find("para acionar o RAG:\ndoc: {nome}\n\n\n"), std::string::npos);
    EXPECT_NE(text.find("seguindo o padrão:\n\tF\n\n"), std::string::npos);
}

TEST(KnowledgePrompt, BlankInstructionsGiveNoRulesBlock) {
    for (bool rag : {true, false}) {
        const std::string plain = get_knowledge_prompt({.knowledge_about = "K", .has_rag = rag});
        // Blank means more than ASCII space: U+2028, U+3000, U+00A0 and the control character 0x1c
        // must be trimmed too, so a byte-wise ASCII trim would fail here.
        for (const std::string blank : {"", " ", "\n\t \u2028\u3000\u00a0\x1c"}) {
            EXPECT_EQ(get_knowledge_prompt({.knowledge_about = "K", .knowledge_instructions = blank, .has_rag = rag}),
                      plain);
        }
        EXPECT_EQ(plain.find("REGRAS OBRIGATÓRIAS"), std::string::npos);
    }
}

TEST(KnowledgePrompt, RulesBlockIsTheSecondSectionInBothVariants) {
    // Trimming affects the outer ends alone: the indent before the first dash goes, while the
    // blank line and the indent before "2)" stay.
    const std::string instructions = "\n\n  - Nunca cite preços.\n\n  2) Responda em até 3 frases.  \n \n";
    const std::string rules = RULES_HEADING + "- Nunca cite preços.\n\n  2) Responda em até 3 frases.";
    EXPECT_EQ(detail::build_rules_block(instructions), rules);

    const std::string rag = get_knowledge_prompt({.knowledge_about = "K", .knowledge_instructions = instructions});
    // The block itself ends without a newline; the one added after it is the section separator.
    EXPECT_NE(rag.find("são:\nK\n\n" + rules + "\n" + std::string(KNOWLEDGE_MODULES)), std::string::npos);
    const std::string direct =
        get_knowledge_prompt({.knowledge_about = "K", .knowledge_instructions = instructions, .has_rag = false});
    EXPECT_NE(direct.find("Seu conhecimento:\nK\n\n" + rules + "\n" + std::string(DIRECT_KNOWLEDGE_MODULES)),
              std::string::npos);
}

TEST(KnowledgePromptBuilder, BuildsWhatThePromptFunctionBuilds) {
    const KnowledgePromptBuilder builder{.knowledge_about = "A",
                                         .knowledge_template = "T",
                                         .knowledge_format = "F",
                                         .knowledge_instructions = "I",
                                         .has_rag = false};
    EXPECT_EQ(builder.build(), get_knowledge_prompt({.knowledge_about = "A",
                                                     .knowledge_template = "T",
                                                     .knowledge_format = "F",
                                                     .knowledge_instructions = "I",
                                                     .has_rag = false}));
    EXPECT_EQ(builder.build(), detail::build_direct_knowledge_prompt("A", "I"));
    EXPECT_EQ(KnowledgePromptBuilder{.knowledge_about = "A"}.build(), detail::build_rag_prompt("A", "", ""));
}

}  // namespace
