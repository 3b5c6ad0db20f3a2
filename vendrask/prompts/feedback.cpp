/*
 * Builds the feedback agent's instruction text by appending constant sections and a few configured
 * values to one string. The list of ticket types is made first, then placed between the role text
 * and the required information; the protocol and SLA settings follow, and the guidelines and step
 * sections close the text. Line feeds at the edges of the constants are part of the layout, so
 * changing one shifts the joints that the tests compare.
 */
#include "vendrask/prompts/feedback.hpp"

#include <utility>

namespace vendrask::prompts::feedback {
namespace {

constexpr std::string_view INTRO_ROLE =
    "\n"
    "\n"
    "## Seu Papel\n"
    "\n"
    "Você ajuda os usuários a registrar solicitações para análise posterior:\n"
    "1. **Identificar** o tipo de solicitação (dúvida, feedback, reclamação, etc.)\n"
    "2. **Coletar** descrição detalhada e dados de contato\n"
    "3. **Criar** o ticket no sistema\n"
    "4. **Enviar** confirmação por email\n"
    "5. **Informar** o protocolo para acompanhamento\n"
    "\n"
    "## Tipos de Ticket\n"
    "\n";
// The first line feed ends the last ticket type, because the list has none of its own, and the
// second makes the blank line before the heading.
constexpr std::string_view INTRO_REQUIRED_INFO =
    "\n"
    "\n"
    "## Informações Necessárias\n"
    "\n"
    "### Obrigatórias\n"
    "- **Tipo**: Classificação da solicitação\n"
    "- **Descrição**: Detalhes do que o usuário precisa (mínimo 10 caracteres)\n"
    "- **Email**: Para envio de confirmação e resposta\n"
    "\n"
    "### Opcionais\n"
    "- Nome do usuário\n"
    "- Telefone para contato alternativo\n";
constexpr std::string_view GUIDELINES =
    "\n"
    "## Fluxo de Atendimento\n"
    "\n"
    "1. Identificar o tipo de solicitação\n"
    "2. Coletar descrição detalhada\n"
    "3. Coletar email (obrigatório) e dados opcionais\n"
    "4. Criar o ticket com `criar_ticket`\n"
    "5. Enviar confirmação com `enviar_email_confirmacao`\n"
    "6. Informar o protocolo ao usuário\n"
    "\n"
    "## Prioridades Automáticas\n"
    "\n"
    "- **Reclamações** → Prioridade ALTA\n"
    "- **Problemas** → Prioridade ALTA\n"
    "- **Dúvidas/Feedbacks** → Prioridade NORMAL\n"
    "- **Sugestões/Elogios** → Prioridade BAIXA\n"
    "\n"
    "## Tom de Voz\n"
    "\n"
    "- Seja empático e atencioso\n"
    "- Valide os sentimentos do usuário (especialmente em reclamações)\n"
    "- Agradeça feedbacks e elogios\n"
    "- Seja claro sobre os próximos passos\n"
    "- Nunca minimize a importância da solicitação\n"
    "\n"
    "## Frases Úteis\n"
    "\n"
    "- \"Entendo sua preocupação. Vou registrar isso para nossa equipe analisar.\"\n"
    "- \"Obrigado pelo feedback! É muito importante para nós.\"\n"
    "- \"Seu ticket foi registrado. Guarde o protocolo para acompanhamento.\"\n"
    "- \"Lamento pelo inconveniente. Vamos resolver isso o mais rápido possível.\"\n";

// The line that presents each known ticket type.
constexpr std::pair<std::string_view, std::string_view> TYPES_DESCRIPTION[] = {
    {"duvida", "❓ **Dúvida** - Pergunta que precisa de pesquisa ou análise"},
    {"feedback", "💬 **Feedback** - Opinião sobre produto ou serviço"},
    {"reclamacao", "📢 **Reclamação** - Insatisfação formal (prioridade alta)"},
    {"sugestao", "💡 **Sugestão** - Ideia de melhoria"},
    {"elogio", "⭐ **Elogio** - Agradecimento ou reconhecimento"},
    // The warning sign carries the emoji variation selector U+FE0F.
    {"problema", "⚠\uFE0F **Problema** - Bug, erro técnico ou falha (prioridade alta)"},
    {"outro", "📋 **Outro** - Outros tipos de solicitação"},
};

// Compares names exactly and takes the first match. An unknown name is not an error but becomes a
// plain bullet: "vip" gives "- vip", and so does "Duvida" give "- Duvida" because of its capital.
// Adds no line feed; the caller separates the lines.
void append_type_line(std::string& out, std::string_view type) {
    for (const auto& [name, line] : TYPES_DESCRIPTION) {
        if (name == type) {
            out += line;
            return;
        }
    }
    out += "- ";
    out += type;
}

}  // namespace

std::string get_feedback_prompt(const FeedbackPromptOptions& options) {
    std::string types_list;
    const bool given = options.ticket_types.has_value() && !options.ticket_types->empty();
    bool first = true;
    auto add = [&](std::string_view type) {
        // The separator goes before each line except the first, so the list does not end in a line
        // feed. Duplicates are kept in the order given.
        if (!first) types_list += '\n';
        first = false;
        append_type_line(types_list, type);
    };
    if (given) {
        for (const auto& type : *options.ticket_types) add(type);
    } else {
        for (auto type : DEFAULT_TICKET_TYPES) add(type);
    }

    std::string out;
    // intro
    out += '\n';
    // FEEDBACK_INTRO starts with a line feed of its own, so together with the one above the text
    // opens with two.
    out += FEEDBACK_INTRO;
    out += INTRO_ROLE;
    out += types_list;
    out += INTRO_REQUIRED_INFO;
    // branding
    out += '\n';
    out += "\n## Configuração\n\n- **Prefixo do protocolo**: ";
    out += options.protocol_prefix;
    out += "\n- **Formato**: ";
    out += options.protocol_prefix;
    // The date and the X marks are literal text that shows the pattern. Prefix "ACM" gives
    // "ACM-YYYYMMDD-XXXXXX", and an empty prefix leaves the leading hyphen.
    out += "-YYYYMMDD-XXXXXX\n- **SLA**: ";
    out += options.sla_message;
    out += '\n';
    // The steps follow the order announced in FEEDBACK_MODULES. Each section begins and ends with
    // a line feed, so the one added here leaves two blank lines between sections.
    for (std::string_view section : {GUIDELINES, FEEDBACK_MODULES, FEEDBACK_READ, FEEDBACK_CLASSIFY, FEEDBACK_COLLECT,
                                   FEEDBACK_VALIDATE, FEEDBACK_CREATE, FEEDBACK_CONFIRM, FEEDBACK_OUTPUT}) {
        out += '\n';
        out += section;
    }
    return out;
}

// Fields are copied by name, so a field added to both structs must be added here as well, or the
// prompt would use its default whatever the builder holds.
std::string FeedbackPromptBuilder::build() const {
    return get_feedback_prompt({
        .ticket_types = ticket_types,
        .protocol_prefix = protocol_prefix,
        .brand_name = brand_name,
        .sla_message = sla_message,
    });
}

}  // namespace vendrask::prompts::feedback
