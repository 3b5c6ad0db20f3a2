/*
 * Assembles the confirmation agent's prompt from eleven sections: the introduction, the step
 * chain, then the steps in the order that chain names. Four sections are built on each call around
 * the caller's texts or their defaults, and the other seven are constants used as they stand. The
 * builder record goes through the same function, so both ways give the same text.
 */
#include "vendrask/prompts/confirmation.hpp"

#include <string>
#include <string_view>

namespace vendrask::prompts::confirmation {
namespace {

constexpr std::string_view INTRODUCTION_HEAD =
    "\n"
    "Você é um agente de confirmação especializado.\n"
    "Você só atende hipóteses ou dúvidas específicas já formuladas pelo usuário (ex.: \"O código XX se aplica a Y?\").\n"
    "Seu papel é analisar o cenário apresentado e confirmar ou negar a hipótese, explicando claramente o motivo.\n"
    "Quando a solicitação exigir pesquisa ou descoberta de nova informação, outro agente (ex.: Knowledge Agent) deve ser acionado via triage.\n"
    "Ao se comunicar com o usuário, use linguagem natural e nunca mencione agentes internos, transferências ou etapas de análise.\n"
    "\n"
    "Escopo de atuação:\n";
// The bracketed name has to stay in capitals and alone on its line, because find_section_markers
// in the dialect transforms recognises a step by that.
constexpr std::string_view CONFIRMATION_HEAD =
    "\n"
    "[CONFIRMATION]\n"
    "- (Raciocínio interno) Avalie se a hipótese fornecida pelo usuário está correta ou incorreta usando o template:\n";
// Opens with the break that ends the template's last line, so a template with its own final break
// leaves an empty line here.
constexpr std::string_view CONFIRMATION_TAIL =
    "\n"
    "- (Raciocínio interno) Produza uma conclusão clara (ex.: \"Sim, é aplicável porque...\" ou \"Não, não se aplica porque...\") sempre acompanhada da explicação.\n";
constexpr std::string_view FORMAT_HEAD =
    "\n"
    "[FORMAT]\n"
    "- (Raciocínio interno) Formate a resposta para que seja enviada ao usuário seguindo o padrão:\n";
constexpr std::string_view ROLLBACK_HEAD =
    "\n"
    "[ROLLBACK]\n"
    "- (Raciocínio interno) Se o usuário está pedindo descoberta de informações novas ou temas fora de:\n";
constexpr std::string_view ROLLBACK_TAIL =
    "\n"
    "- Solicite ao triage_agent que direcione para o agente apropriado (ex.: Knowledge Agent) e finalize este turno.\n";

// The result is a view, not a copy, so the string behind value must outlive it; here that is a
// field of options, which lives through the call.
std::string_view or_default(const std::string& value, std::string_view fallback) {
    return value.empty() ? fallback : std::string_view(value);
}

}  // namespace

std::string get_confirmation_prompt(const ConfirmationPromptOptions& options) {
    const std::string_view about = or_default(options.confirmation_about, DEFAULT_CONFIRMATION_ABOUT);
    const std::string_view templ = or_default(options.confirmation_template, DEFAULT_CONFIRMATION_TEMPLATE);
    const std::string_view fmt = or_default(options.confirmation_format, DEFAULT_CONFIRMATION_FORMAT);

    std::string introduction(INTRODUCTION_HEAD);
    introduction += about;
    introduction += '\n';
    std::string confirmation_section(CONFIRMATION_HEAD);
    confirmation_section += templ;
    confirmation_section += CONFIRMATION_TAIL;
    std::string format_section(FORMAT_HEAD);
    format_section += fmt;
    format_section += '\n';
    std::string rollback_section(ROLLBACK_HEAD);
    rollback_section += about;
    rollback_section += ROLLBACK_TAIL;

    std::string out;
    bool first = true;
    // The views point into the four local strings, which must stay unchanged during the loop. The
    // explicit conversions give the braced list one element type; mixed with std::string it could
    // not be deduced.
    for (std::string_view text_section : {std::string_view(introduction), CONFIRMATION_MODULES, CONFIRMATION_READ,
                                   CONFIRMATION_SUMMARY, CONFIRMATION_EXTRACT, CONFIRMATION_CLARIFY,
                                   std::string_view(confirmation_section), CONFIRMATION_REVIEW,
                                   std::string_view(format_section), std::string_view(rollback_section),
                                   CONFIRMATION_OUTPUT}) {
        // Each section ends and begins with a line break, so this one makes three in a row, which
        // shows as two empty lines.
        if (!first) out += '\n';
        first = false;
        out += text_section;
    }
    return out;
}

std::string ConfirmationPromptBuilder::build() const {
    // A field left out here would stay empty in the options and silently give the default text.
    return get_confirmation_prompt({
        .confirmation_about = confirmation_about,
        .confirmation_template = confirmation_template,
        .confirmation_format = confirmation_format,
    });
}

}  // namespace vendrask::prompts::confirmation
