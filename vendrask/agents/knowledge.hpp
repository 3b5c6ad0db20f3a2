// The knowledge agent: answers requests that need research in the client's documents.
//
// With `include_rag_tool` the agent gets the tool `go_to_rag(question)`, which searches
// the client's documents with a lexical ranking (BM25 over passages of the listed text
// files and of the *.txt / *.md files under `embeddings_path`) and returns a
// KnowledgeToolResult as JSON text:
//     {"answer": ..., "context": ..., "sources": [...], "confidence": ...}
//   - context: the best passages (at most `rag_max_results`, default 3), each headed by
//     its document title; passages scoring below `rag_similarity_threshold` (0..1)
//     times the best score are left out;
//   - answer: with `rag_override_client` and `rag_override_model`, a short answer that
//     model writes from those passages; otherwise the best passage itself;
//   - confidence: mean score of the returned passages relative to the best (0..1).
// Nothing found gives an empty context and an answer saying so. A document that cannot
// be read is logged (WARNING) and skipped; the index is built once, on the first search.
//
// Document paths are relative to `documents_base_dir` (the client's folder) and must stay
// inside it: an absolute path or one that leaves the folder (also through a symbolic
// link) is refused with core::ValueError when the agent is built.
#pragma once

#include "openai/client.hpp"
#include "vendrask/agents/factory.hpp"
#include "vendrask/templates.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::agents::knowledge {

using KnowledgeAgent = runtime::Agent;

inline constexpr std::string_view KNOWLEDGE_HANDOFF_DESCRIPTION =
    "Agente de conhecimento que pesquisa nos documentos do cliente para responder "
    "perguntas que exigem informação de referência.";

inline constexpr std::string_view GO_TO_RAG_DOC =
    "Busca trechos relevantes nos documentos de referência do cliente.\n\n"
    "    Args:\n"
    "        question: Pergunta completa, composta a partir da referência do documento e da "
    "pergunta do usuário.\n";

struct KnowledgeAgentOptions {
    std::string knowledge_about;
    std::string knowledge_template;
    std::string knowledge_format;
    std::string knowledge_instructions;
    std::optional<std::filesystem::path> embeddings_path;   // folder of extra documents
    std::string data_sources_description;                   // appended to the instructions
    std::optional<int> rag_max_results;                     // none: 3; must be >= 1
    std::optional<double> rag_similarity_threshold;         // none: 0; must be in [0, 1]
    bool include_rag_tool = true;   // false: the direct variant of the prompt, no tool
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
    std::shared_ptr<openai::AsyncOpenAI> rag_override_client;
    std::optional<std::string> rag_override_model;
    std::vector<templates::KnowledgeDocument> documents;
    std::optional<std::filesystem::path> documents_base_dir;   // none: the current folder
    std::optional<factory::AgentList> handoffs;
    std::string name = "Knowledge Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the prompt
};

// Instructions: custom_instructions when non-empty, else get_knowledge_prompt (retrieval
// variant when include_rag_tool) followed by the data-source description under a
// "## Fontes de dados" heading when that is not empty. Tools: the caller's tools, then
// go_to_rag when include_rag_tool. Throws core::ValueError for a refused document path
// or an out-of-range rag setting.
std::shared_ptr<KnowledgeAgent> create_knowledge_agent(KnowledgeAgentOptions options = {});

// One passage found by a search.
struct Passage {
    std::string source;   // document title
    std::string text;
    double score = 0;     // BM25
};

// The search behind go_to_rag, usable on its own. Build from text already read.
class LexicalIndex {
public:
    struct Document {
        std::string title;
        std::string text;
    };
    explicit LexicalIndex(std::vector<Document> documents);

    // Best passages for the query, best first, at most `max_results`, those below
    // `threshold` x best score left out. Empty when no term of the query occurs.
    std::vector<Passage> search(std::string_view query, int max_results, double threshold = 0.0) const;

    std::size_t passage_count() const { return passages_.size(); }

    // Lower-cased word terms of a text (letters and digits, accents folded), with the
    // common Portuguese stop words removed.
    static std::vector<std::string> tokenize(std::string_view text);

private:
    struct Entry {
        std::string source;
        std::string text;
        std::vector<std::string> terms;
    };
    std::vector<Entry> passages_;
    double average_length_ = 0;
    std::vector<std::pair<std::string, int>> document_frequency_;   // sorted by term
    int df(const std::string& term) const;
};

// Reads the documents (and the files under embeddings_path) of a knowledge set-up into
// index documents. Paths are checked as described above.
std::vector<LexicalIndex::Document> read_documents(const std::vector<templates::KnowledgeDocument>& documents,
                                                   const std::optional<std::filesystem::path>& embeddings_path,
                                                   const std::filesystem::path& base_dir);

}  // namespace vendrask::agents::knowledge
