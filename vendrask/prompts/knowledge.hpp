// Instruction text of the knowledge agent: the specialist for requests that need
// research in, or context from, the client's documents (confirming a hypothesis the
// user already formed belongs to the confirmation agent).
//
// Two variants:
//   - retrieval (has_rag, the default): `knowledge_about` describes the reference
//     documents, `knowledge_template` is their metadata template and
//     `knowledge_format` the response format; the agent calls the tool `go_to_rag`
//     (parameter `question`) once;
//   - direct: `knowledge_about` is the agent's knowledge itself; template and format
//     are not used.
// In both, `knowledge_instructions` (trimmed) becomes a block of mandatory rules right
// after the introduction. The client texts are otherwise inserted unchanged; empty
// texts have no default.
// Pure functions over constant texts: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vendrask::prompts::knowledge {

inline constexpr std::string_view KNOWLEDGE_MODULES =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [CLARIFY] - [METADATA_DOCUMENTOS] - [RAG] - [REVIEW] - [FORMAT] - [ROLLBACK] - [OUTPUT]\n";
inline constexpr std::string_view KNOWLEDGE_READ =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e identifique o que está sendo perguntado.\n";
inline constexpr std::string_view KNOWLEDGE_SUMMARY =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da pergunta do usuário.\n";
inline constexpr std::string_view KNOWLEDGE_EXTRACT =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações relevantes da pergunta do usuário.\n";
inline constexpr std::string_view KNOWLEDGE_CLARIFY =
    "\n"
    "[CLARIFY]\n"
    "- (Raciocínio interno) Se houver dúvidas ou informações insuficientes, pergunte ao usuário para esclarecer o que precisa ser pesquisado.\n";
inline constexpr std::string_view KNOWLEDGE_RAG =
    "\n"
    "[RAG]\n"
    "- (Raciocínio interno) Utilize a função go_to_rag, com o parâmetro question para responder à pergunta do usuário.\n"
    "- (Raciocínio interno) Adicione referência ao documento de origem. question = \"[Documento]\" + \"[Pergunta do usuário]\".\n"
    "- (Raciocínio interno) Retorne a resposta da função go_to_rag.\n"
    "- (Raciocínio interno) Apenas execute a função go_to_rag uma vez.\n";
inline constexpr std::string_view KNOWLEDGE_REVIEW =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise a resposta da função go_to_rag.\n"
    "- (Raciocínio interno) Verifique se a resposta é clara e objetiva.\n"
    "- (Raciocínio interno) Verifique se a resposta é baseada nos documentos de referência.\n"
    "- (Raciocínio interno) Verifique se a resposta é consistente com os documentos de referência.\n"
    "- (Raciocínio interno) Verifique se a resposta é precisa e útil.\n"
    "- (Raciocínio interno) Verifique se a resposta é adequada ao contexto da pergunta do usuário.\n";
inline constexpr std::string_view KNOWLEDGE_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Exponha a resposta formatada ao usuário com as referências aos documentos utilizados.\n"
    "- (Mensagem ao usuário) Forneça a resposta em linguagem simples, evitando frases como \"análise concluída\" ou \"aqui está a situação\".\n";
inline constexpr std::string_view DIRECT_KNOWLEDGE_MODULES =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [CLARIFY] - [ANSWER] - [ROLLBACK] - [OUTPUT]\n";
inline constexpr std::string_view DIRECT_KNOWLEDGE_ANSWER =
    "\n"
    "[ANSWER]\n"
    "- (Raciocínio interno) Localize no seu conhecimento acima as informações que respondem à pergunta do usuário.\n"
    "- (Raciocínio interno) Se houver dados específicos (nomes, valores, horários, listas), inclua-os na resposta de forma precisa.\n"
    "- (Raciocínio interno) Não invente informações que não estejam no conhecimento fornecido.\n";
inline constexpr std::string_view DIRECT_KNOWLEDGE_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- (Mensagem ao usuário) Forneça a resposta em linguagem simples e direta, usando os dados reais do conhecimento fornecido.\n"
    "- Não mencione agentes internos, transferências ou etapas técnicas.\n"
    "- Evite frases como \"análise concluída\", \"aqui está a situação\" ou \"de acordo com os documentos\".\n";

struct KnowledgePromptOptions {
    std::string knowledge_about;
    std::string knowledge_template;
    std::string knowledge_format;
    std::string knowledge_instructions;
    bool has_rag = true;
};

// The complete instruction text of the knowledge agent.
std::string get_knowledge_prompt(const KnowledgePromptOptions& options = {});

// Builder record: the same fields as KnowledgePromptOptions; build() is
// get_knowledge_prompt with every field passed along.
struct KnowledgePromptBuilder {
    std::string knowledge_about;
    std::string knowledge_template;
    std::string knowledge_format;
    std::string knowledge_instructions;
    bool has_rag = true;

    std::string build() const;
};

namespace detail {
// The mandatory-rules block, or empty text when the trimmed instructions are empty.
std::string build_rules_block(std::string_view knowledge_instructions);
// The retrieval variant.
std::string build_rag_prompt(std::string_view knowledge_about, std::string_view knowledge_template,
                             std::string_view knowledge_format, std::string_view knowledge_instructions = "");
// The direct variant.
std::string build_direct_knowledge_prompt(std::string_view knowledge_about,
                                          std::string_view knowledge_instructions = "");
}  // namespace detail

}  // namespace vendrask::prompts::knowledge
