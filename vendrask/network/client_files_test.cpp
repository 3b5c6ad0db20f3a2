// The per-client configuration snapshot read from the client's files.
#include "vendrask/network/test_support.hpp"

#include "core/json.hpp"
#include "vendrask/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::network {
namespace {

using core::Json;
using ::testing::HasSubstr;

using namespace test_support;

// ---------------------------------------------------------------------------------
// Per-client configuration snapshot

TEST_F(NetworkTest, SnapshotOfAClientWithoutFilesIsTheDefaultsWithTheCallersPrefix) {
    templates::configure_template_manager(root(), "acme");
    const detail::AgentConfigs snap = _load_agent_configs("acme", {.feedback_protocol_prefix = "SUP"});
    EXPECT_EQ(snap.flow_template, "");
    EXPECT_EQ(snap.interview_questions, "");
    EXPECT_EQ(snap.answer_template, "");
    EXPECT_FALSE(snap.answer_context_defaults);
    EXPECT_EQ(snap.usage_description, "");
    EXPECT_FALSE(snap.rag_max_results);
    EXPECT_FALSE(snap.embeddings_path);
    EXPECT_FALSE(snap.has_embeddings);
    EXPECT_TRUE(snap.knowledge_documents.empty());
    EXPECT_EQ(snap.feedback_protocol_prefix, "SUP");
    EXPECT_EQ(snap.feedback_email_config, Json::object());
    EXPECT_FALSE(snap.feedback_ticket_types);
    EXPECT_EQ(_load_agent_configs("acme").feedback_protocol_prefix, "TKT");
}

TEST_F(NetworkTest, SnapshotReadsTheSevenFiles) {
    write("acme", "flow_config.yaml", "template: \"1. Pedidos\\n2. Trocas\"\nkeywords: \"pedido, troca\"\n");
    write("acme", "interview_config.yaml", "questions:\n  - Qual o número do pedido?\n");
    write("acme", "confirmation_config.yaml", "about: Confirmações\ntemplate: Confirme {x}\nformat: curto\n");
    write("acme", "answer_config.yaml",
          "template: Responda com base nos dados.\ncontext_defaults:\n  values:\n    loja: Centro\n"
          "  announce_template: \"Considerando {valor}\"\n");
    write("acme", "usage_config.yaml", "description: Loja online\nhow_to_order: Pelo site\n");
    write("acme", "knowledge_config.yaml", "about: Manuais\nembeddings_path: \"\"\n");
    write("acme", "feedback_config.yaml",
          "protocol_prefix: ACM\nemail:\n  brand_name: Acme\nticket_types:\n  - name: duvida\n  - name: elogio\n");
    templates::configure_template_manager(root(), "acme");
    const detail::AgentConfigs snap = _load_agent_configs("acme", {.feedback_protocol_prefix = "SUP"});
    EXPECT_EQ(snap.flow_template, "1. Pedidos\n2. Trocas");
    EXPECT_EQ(snap.flow_keywords, "pedido, troca");
    EXPECT_THAT(snap.interview_questions, HasSubstr("Qual o número do pedido?"));
    EXPECT_EQ(snap.confirmation_about, "Confirmações");
    EXPECT_EQ(snap.confirmation_template, "Confirme {x}");
    EXPECT_EQ(snap.confirmation_format, "curto");
    EXPECT_EQ(snap.answer_template, "Responda com base nos dados.");
    ASSERT_TRUE(snap.answer_context_defaults);
    EXPECT_EQ(snap.answer_context_defaults->values, Json({{"loja", "Centro"}}));
    EXPECT_EQ(snap.usage_description, "Loja online");
    EXPECT_EQ(snap.usage_how_to_order, "Pelo site");
    EXPECT_EQ(snap.knowledge_about, "Manuais");
    EXPECT_FALSE(snap.rag_max_results);            // no rag_config
    EXPECT_FALSE(snap.rag_similarity_threshold);
    EXPECT_FALSE(snap.embeddings_path);            // empty text is no path
    EXPECT_EQ(snap.feedback_protocol_prefix, "ACM");   // the file wins over the caller
    EXPECT_EQ(snap.feedback_email_config, Json({{"brand_name", "Acme"}}));
    EXPECT_EQ(snap.feedback_ticket_types, (std::optional<std::vector<std::string>>({"duvida", "elogio"})));
}

TEST_F(NetworkTest, SnapshotKeepsEveryTextTheLoadersGive) {
    write("acme", "usage_config.yaml",
          "contact_channels:\n  WhatsApp: \"(11) 4000-0000\"\nfaq:\n  - question: Entregam?\n    answer: Sim.\n"
          "system_context: Loja de móveis\ninstructions: Seja breve.\n");
    write("acme", "knowledge_config.yaml",
          "template: Cite a fonte.\nformat: lista\ninstructions: Só o que está nos documentos.\n");
    write("acme", "feedback_config.yaml", "instructions: Peça o e-mail.\n");
    templates::configure_template_manager(root(), "acme");
    const auto usage = templates::load_usage_config("acme");
    const auto knowledge = templates::load_knowledge_config("acme");
    const auto feedback = templates::load_feedback_config("acme");
    const detail::AgentConfigs snap = _load_agent_configs("acme");
    EXPECT_EQ(snap.usage_contact_channels_text, usage.get_contact_channels_text());
    EXPECT_THAT(snap.usage_contact_channels_text, HasSubstr("(11) 4000-0000"));
    EXPECT_EQ(snap.usage_faq_text, "P: Entregam?\nR: Sim.");
    EXPECT_EQ(snap.usage_system_context, "Loja de móveis");
    EXPECT_EQ(snap.usage_yaml_instructions, "Seja breve.");
    EXPECT_EQ(snap.knowledge_template, "Cite a fonte.");
    EXPECT_EQ(snap.knowledge_format, "lista");
    EXPECT_EQ(snap.knowledge_instructions, "Só o que está nos documentos.");
    EXPECT_EQ(snap.data_sources_description, knowledge.get_data_source_description());
    EXPECT_EQ(snap.feedback_yaml_instructions, "Peça o e-mail.");
    EXPECT_EQ(snap.feedback_protocol_prefix, feedback.protocol_prefix);
}

TEST_F(NetworkTest, SnapshotTakesRagSettingsAndTheDocumentFolder) {
    write("acme", "docs/manual.txt", "Manual do produto.");
    write("acme", "knowledge_config.yaml",
          "rag_config:\n  max_results: 4\n  similarity_threshold: 0.25\nembeddings_path: docs\n"
          "documents:\n  - path: docs/manual.txt\n    title: Manual\n");
    templates::configure_template_manager(root(), "acme");
    const detail::AgentConfigs snap = _load_agent_configs("acme");
    EXPECT_EQ(snap.rag_max_results, std::optional<int>(4));
    EXPECT_EQ(snap.rag_similarity_threshold, std::optional<double>(0.25));
    EXPECT_EQ(snap.embeddings_path, std::optional<std::filesystem::path>("docs"));
    EXPECT_TRUE(snap.has_embeddings);
    ASSERT_EQ(snap.knowledge_documents.size(), 1u);
    EXPECT_EQ(snap.knowledge_documents[0].title, "Manual");
    EXPECT_THAT(snap.data_sources_description, HasSubstr("Manual"));
}

TEST_F(NetworkTest, SnapshotFailsOnAMalformedFileAfterTheEarlierOnesLoaded) {
    write("acme", "flow_config.yaml", "template: Menu\n");
    write("acme", "usage_config.yaml", "description: [não fechada\n");
    templates::configure_template_manager(root(), "acme");
    EXPECT_THROW(_load_agent_configs("acme"), templates::TemplateError);
}

}  // namespace
}  // namespace vendrask::network
