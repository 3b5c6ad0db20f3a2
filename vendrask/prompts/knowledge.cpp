/*
 * Builds the knowledge agent's instruction text in one of two forms. With has_rag set, the prompt
 * names reference documents and adds sections on document metadata, retrieval, review and answer
 * format; without it, the knowledge text itself is placed in the introduction and answered from
 * directly. Both forms turn the caller's instructions into a rules block, wrap the other inserted
 * texts in constant heads, and join the sections in a fixed order. The builder only forwards its
 * fields to the same function.
 */
#include "vendrask/prompts/knowledge.hpp"

#include "core/pytext.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace vendrask::prompts::knowledge {
namespace {

constexpr std::string_view RETRIEVAL_INTRODUCTION_HEAD =
    "\n"
    "Você é um agente de conhecimento especializado.\n"
    "Atenda solicitações que exijam pesquisa ou contextualização em documentos, produzindo respostas embasadas.\n"
    "Quando o usuário apenas deseja confirmar ou negar uma hipótese específica já formulada, essa tarefa pertence ao Confirmation Agent.\n"
    "Comunique os resultados ao usuário de forma natural, sem mencionar agentes internos, transferências ou etapas técnicas.\n"
    "\n"
    "Os documentos de referência são:\n";
constexpr std::string_view DIRECT_INTRODUCTION_HEAD =
    "\n"
    "Você é um agente de conhecimento especializado.\n"
    "Você tem acesso ao seguinte conhecimento. Use-o diretamente para responder perguntas dos usuários de forma precisa e completa.\n"
    "Quando o usuário apenas deseja confirmar ou negar uma hipótese específica já formulada, essa tarefa pertence ao Confirmation Agent.\n"
    "Comunique os resultados ao usuário de forma natural, sem mencionar agentes internos, transferências ou etapas técnicas.\n"
    "\n"
    "Seu conhecimento:\n";
// The final line feed puts the inserted text on a line of its own under the colon; FORMAT_HEAD and
// the two introduction heads end the same way.
constexpr std::string_view METADATA_HEAD =
    "\n"
    "[METADATA_DOCUMENTOS]\n"
    "- (Raciocínio interno) Utilize o metadado dos documentos para escolher o documento correto para acionar o RAG:\n";
constexpr std::string_view FORMAT_HEAD =
    "\n"
    "[FORMAT]\n"
    "- (Raciocínio interno) Formate a resposta da função go_to_rag seguindo o padrão:\n";
constexpr std::string_view RETRIEVAL_ROLLBACK_SECTION =
    "\n"
    "[ROLLBACK]\n"
    "- (Raciocínio interno) Se o usuário estiver apenas buscando confirmação de uma hipótese específica, informe que esse caso deve ser tratado pelo Confirmation Agent e peça ao triage_agent para redirecionar.\n"
    "- (Raciocínio interno) Se não encontrar informações adequadas nos documentos, explique a limitação e sugira voltar ao triage_agent.\n";
// Shares its first rule with the retrieval version, so a change to that rule belongs in both. The
// second differs because this form has no documents to search, only the knowledge given in the
// prompt.
constexpr std::string_view DIRECT_ROLLBACK_SECTION =
    "\n"
    "[ROLLBACK]\n"
    "- (Raciocínio interno) Se o usuário estiver apenas buscando confirmação de uma hipótese específica, informe que esse caso deve ser tratado pelo Confirmation Agent e peça ao triage_agent para redirecionar.\n"
    "- (Raciocínio interno) Se a pergunta não puder ser respondida com o conhecimento disponível, informe isso de forma clara e sugira voltar ao triage_agent.\n";
constexpr std::string_view RULES_HEADING =
    "## REGRAS OBRIGATÓRIAS (cumprir SEMPRE; valem mesmo quando conflitam com as etapas abaixo)\n";

// Sections joined with one line feed; an empty rules block is left out.
std::string join_sections(std::initializer_list<std::string_view> sections) {
    // Writes each section it is given, even an empty one, which would leave an extra line feed.
    // Leaving out the rules block is therefore up to the callers, who pass a list without it.
    std::string out;
    bool first = true;
    for (auto section : sections) {
        if (!first) out += '\n';
        first = false;
        out += section;
    }
    return out;
}

// Inserts the text untrimmed between the head and a closing line feed. Empty text is accepted and
// leaves an empty line under the head.
std::string head_text_line(std::string_view head, std::string_view text) {
    std::string out(head);
    out += text;
    out += '\n';
    return out;
}

}  // namespace

namespace detail {

// Gives empty text when the instructions are empty or only white space, which callers use as the
// sign to omit the block. Otherwise the trimmed text follows the heading with no line feed at the
// end: " Cite a fonte \n" becomes the heading line and then "Cite a fonte".
std::string build_rules_block(std::string_view knowledge_instructions) {
    const std::string_view trimmed = core::pytext::strip(knowledge_instructions);
    if (trimmed.empty()) return {};
    std::string out(RULES_HEADING);
    out += trimmed;
    return out;
}

std::string build_rag_prompt(std::string_view knowledge_about, std::string_view knowledge_template,
                             std::string_view knowledge_format, std::string_view knowledge_instructions) {
    // These strings must be named locals: join_sections receives only views, and the views need
    // their owners alive until the joined copy is made.
    const std::string intro = head_text_line(RETRIEVAL_INTRODUCTION_HEAD, knowledge_about);
    const std::string rules = build_rules_block(knowledge_instructions);
    const std::string metadata = head_text_line(METADATA_HEAD, knowledge_template);
    const std::string format = head_text_line(FORMAT_HEAD, knowledge_format);
    // The length of a braced list is fixed when compiled, so the optional block needs two lists,
    // of twelve and thirteen sections. A section added, removed or moved must change in both.
    if (rules.empty()) {
        return join_sections({intro, KNOWLEDGE_MODULES, KNOWLEDGE_READ, KNOWLEDGE_SUMMARY, KNOWLEDGE_EXTRACT,
                              KNOWLEDGE_CLARIFY, metadata, KNOWLEDGE_RAG, KNOWLEDGE_REVIEW, format,
                              RETRIEVAL_ROLLBACK_SECTION, KNOWLEDGE_OUTPUT});
    }
    // The rules come right after the introduction and ahead of the steps because their heading
    // says that they prevail over "as etapas abaixo", the steps below.
    return join_sections({intro, rules, KNOWLEDGE_MODULES, KNOWLEDGE_READ, KNOWLEDGE_SUMMARY, KNOWLEDGE_EXTRACT,
                          KNOWLEDGE_CLARIFY, metadata, KNOWLEDGE_RAG, KNOWLEDGE_REVIEW, format,
                          RETRIEVAL_ROLLBACK_SECTION, KNOWLEDGE_OUTPUT});
}

// Uses the same reading, summary, extraction and clarification sections as the retrieval form,
// then goes straight to the answer. Here too the two lists, of nine and ten sections, differ only
// in the rules and must stay in step.
std::string build_direct_knowledge_prompt(std::string_view knowledge_about, std::string_view knowledge_instructions) {
    const std::string intro = head_text_line(DIRECT_INTRODUCTION_HEAD, knowledge_about);
    const std::string rules = build_rules_block(knowledge_instructions);
    if (rules.empty()) {
        return join_sections({intro, DIRECT_KNOWLEDGE_MODULES, KNOWLEDGE_READ, KNOWLEDGE_SUMMARY, KNOWLEDGE_EXTRACT,
                              KNOWLEDGE_CLARIFY, DIRECT_KNOWLEDGE_ANSWER, DIRECT_ROLLBACK_SECTION,
                              DIRECT_KNOWLEDGE_OUTPUT});
    }
    return join_sections({intro, rules, DIRECT_KNOWLEDGE_MODULES, KNOWLEDGE_READ, KNOWLEDGE_SUMMARY,
                          KNOWLEDGE_EXTRACT, KNOWLEDGE_CLARIFY, DIRECT_KNOWLEDGE_ANSWER, DIRECT_ROLLBACK_SECTION,
                          DIRECT_KNOWLEDGE_OUTPUT});
}

}  // namespace detail

// The template and format options are read only in the retrieval branch; with has_rag false,
// setting them has no effect on the text. The instructions apply in both.
std::string get_knowledge_prompt(const KnowledgePromptOptions& options) {
    if (options.has_rag) {
        return detail::build_rag_prompt(options.knowledge_about, options.knowledge_template, options.knowledge_format,
                                        options.knowledge_instructions);
    }
    return detail::build_direct_knowledge_prompt(options.knowledge_about, options.knowledge_instructions);
}

// Passes has_rag along with the texts, so the builder and a direct call with equal fields take the
// same branch.
std::string KnowledgePromptBuilder::build() const {
    return get_knowledge_prompt({
        .knowledge_about = knowledge_about,
        .knowledge_template = knowledge_template,
        .knowledge_format = knowledge_format,
        .knowledge_instructions = knowledge_instructions,
        .has_rag = has_rag,
    });
}

}  // namespace vendrask::prompts::knowledge
