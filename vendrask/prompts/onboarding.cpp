/*
 * Builds the onboarding prompt by placing a generated list of fields between fixed Portuguese
 * sections. The fields come from the options or from a built-in pair, are ordered by priority and
 * become one bullet line each under the FIELDS heading. sections::join then puts the pieces
 * together in the order that MODULES announces to the model.
 */
#include "vendrask/prompts/onboarding.hpp"

#include "vendrask/prompts/sections.hpp"

#include <algorithm>
#include <string_view>

namespace vendrask::prompts::onboarding {

namespace {

constexpr std::string_view INTRO =
    "\nVocê é o agente de onboarding do atendimento.\n"
    "Você acolhe usuários que não foram encontrados no cadastro e os orienta no registro inicial.\n"
    "Ao se comunicar com o usuário, use linguagem natural e nunca mencione agentes internos, "
    "transferências ou etapas de análise.\n";

// The tags and their order repeat the section constants below and the join order in
// get_onboarding_prompt; a step added, renamed or moved has to change in each place.
constexpr std::string_view MODULES =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; "
    "não exponha nada ao usuário):\n"
    "[READ] - [WELCOME] - [FIELDS] - [COLLECT] - [CONFIRM] - [OUTPUT]\n";

constexpr std::string_view READ =
    "\n[READ]\n- (Raciocínio interno) Leia com atenção a última mensagem do usuário e o histórico da conversa.\n";

constexpr std::string_view WELCOME =
    "\n[WELCOME]\n"
    "- (Mensagem ao usuário) Dê as boas-vindas de forma calorosa e explique que são necessários alguns "
    "dados para concluir o cadastro.\n";

// Ends right after the list heading because the field bullets are appended directly to it.
constexpr std::string_view FIELDS_HEAD =
    "\n[FIELDS]\n"
    "- (Raciocínio interno) Colete os dados abaixo, na ordem em que aparecem:\n"
    "\n## Dados do cadastro\n";

constexpr std::string_view COLLECT =
    "\n[COLLECT]\n"
    "- (Mensagem ao usuário) Peça um dado por vez e explique para que ele serve quando o usuário "
    "perguntar.\n"
    "- (Raciocínio interno) Não peça de novo um dado já informado.\n";

constexpr std::string_view CONFIRM =
    "\n[CONFIRM]\n"
    "- (Mensagem ao usuário) Ao final, resuma os dados coletados e peça a confirmação do usuário.\n";

constexpr std::string_view OUTPUT =
    "\n[OUTPUT]\n"
    "- (Raciocínio interno) Com o cadastro confirmado, devolva a conversa ao triage_agent para seguir com "
    "a solicitação do usuário.\n"
    "- (Mensagem ao usuário) Não mencione transferências, agentes ou processos internos.\n";

std::vector<OnboardingField> default_fields() {
    return {
        {.name = "nome completo", .prompt = "Pergunte como o usuário gostaria de ser chamado.", .priority = 1},
        {.name = "e-mail", .prompt = "Usado para contato e confirmações.", .priority = 2},
    };
}

}  // namespace

std::string get_onboarding_prompt(const OnboardingPromptOptions& options) {
    // An absent list and an empty one both select the defaults. The chosen list is a copy, so
    // sorting it leaves the caller's options untouched.
    std::vector<OnboardingField> fields = (options.required_fields && !options.required_fields->empty())
                                              ? *options.required_fields
                                              : default_fields();
    // Stability keeps the caller's order among equal priorities: A with 2, B with 0 and C with 2
    // come out as B, A, C. A field with no priority set has 0 and so precedes the numbered
    // defaults' range.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const OnboardingField& a, const OnboardingField& b) { return a.priority < b.priority; });
    std::string section(FIELDS_HEAD);
    for (const auto& field : fields) {
        section += "- ";
        section += field.name;
        // Without a prompt the colon is dropped too, so a field named CPF gives just "- CPF".
        if (!field.prompt.empty()) {
            section += ": ";
            section += field.prompt;
        }
        section += '\n';
    }
    return sections::join({std::string(INTRO), std::string(MODULES), std::string(READ), std::string(WELCOME),
                           section, std::string(COLLECT), std::string(CONFIRM), std::string(OUTPUT)});
}

}  // namespace vendrask::prompts::onboarding
