/*
 * Builds the usage agent's instructions from fixed Portuguese sections and the client's own texts.
 * Only the context section varies: it starts from its fixed head and grows by one block per
 * non-empty text. The six sections are then joined in reading order, with the context ahead of the
 * answer section, which refers to the information "acima".
 */
#include "vendrask/prompts/usage.hpp"

#include "vendrask/prompts/sections.hpp"

#include <string_view>

namespace vendrask::prompts::usage {

namespace {

constexpr std::string_view INTRO =
    "\nVocê é um agente de uso prestativo.\n"
    "Você responde perguntas sobre como usar o sistema, os canais de contato, as perguntas frequentes e "
    "como fazer um pedido.\n"
    "Responda em linguagem natural e nunca mencione agentes internos, transferências ou passos de "
    "raciocínio.\n";

// The bracketed names must match the section markers below in spelling and order, because the
// prompt tests compare this chain with the markers they find.
constexpr std::string_view MODULES =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; "
    "não exponha nada ao usuário):\n"
    "[READ] - [CONTEXT] - [ANSWER] - [OUTPUT]\n";

constexpr std::string_view READ =
    "\n[READ]\n- (Raciocínio interno) Leia com atenção a pergunta do usuário e o histórico da conversa.\n";

constexpr std::string_view CONTEXT_HEAD =
    "\n[CONTEXT]\n- (Raciocínio interno) Baseie suas respostas apenas nas informações abaixo.\n";

constexpr std::string_view ANSWER =
    "\n[ANSWER]\n"
    "- (Raciocínio interno) Encontre nas informações acima o trecho que responde à pergunta.\n"
    "- (Raciocínio interno) Se a resposta não estiver nas informações, diga isso com clareza e indique os "
    "canais de contato, quando houver.\n";

constexpr std::string_view OUTPUT =
    "\n[OUTPUT]\n"
    "- (Mensagem ao usuário) Responda de forma direta e curta, com passos numerados quando explicar um "
    "procedimento.\n"
    "- (Raciocínio interno) Se o usuário pedir algo fora do uso do sistema, devolva a conversa ao "
    "triage_agent.\n";

// Appends to what is already there. Each block opens and closes with a line break, so two blocks
// stand one blank line apart. A text of blanks alone is not empty and still gets its heading.
void add_block(std::string& out, std::string_view heading, const std::string& text) {
    if (!text.empty()) {
        out += sections::cat({"\n## ", heading, "\n", text, "\n"});
    }
}

}  // namespace

std::string get_usage_prompt(const UsagePromptOptions& options) {
    // The head stays even when all the texts are empty, so the step chain never names an absent
    // section.
    std::string context(CONTEXT_HEAD);
    add_block(context, "Sobre o sistema", options.description);
    add_block(context, "Canais de contato", options.contact_channels_text);
    add_block(context, "Perguntas frequentes", options.faq_text);
    add_block(context, "Como fazer um pedido", options.how_to_order);
    add_block(context, "Contexto adicional", options.system_context);
    return sections::join({std::string(INTRO), std::string(MODULES), std::string(READ), context,
                           std::string(ANSWER), std::string(OUTPUT)});
}

}  // namespace vendrask::prompts::usage
