// Instruction text of the confirmation agent: an agent that only takes hypotheses or
// specific questions the user has already formulated, confirms or denies them with the
// reason, and sends requests for new information back through triage.
//
// `confirmation_about` (scope), `confirmation_template` (how a hypothesis is judged)
// and `confirmation_format` (form of the answer) fall back to the DEFAULT_* texts when
// empty; any other value, blanks included, is inserted unchanged. The scope appears
// twice: as the agent's scope and in the rollback step.
// Pure functions over constant texts: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vendrask::prompts::confirmation {

inline constexpr std::string_view CONFIRMATION_MODULES =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [CLARIFY] - [CONFIRMATION] - [REVIEW] - [FORMAT] - [ROLLBACK] - [OUTPUT]\n";
inline constexpr std::string_view CONFIRMATION_READ =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e o contexto da solicitação.\n";
inline constexpr std::string_view CONFIRMATION_SUMMARY =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da solicitação do usuário.\n";
inline constexpr std::string_view CONFIRMATION_EXTRACT =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações relevantes da mensagem do usuário.\n";
inline constexpr std::string_view CONFIRMATION_CLARIFY =
    "\n"
    "[CLARIFY]\n"
    "- (Raciocínio interno) Se houver dados insuficientes para decidir, solicite apenas as informações que faltam para confirmar ou negar a hipótese apresentada.\n";
inline constexpr std::string_view CONFIRMATION_REVIEW =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise a informação confirmada. Toda resposta precisa ser referenciada ao template de confirmação.\n";
inline constexpr std::string_view CONFIRMATION_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Exponha a informação confirmada ao usuário de maneira clara e precisa.\n"
    "- (Mensagem ao usuário) Explique o resultado de forma direta e profissional, evitando frases como \"análise concluída\" ou \"transferindo para\".\n";
inline constexpr std::string_view DEFAULT_CONFIRMATION_ABOUT =
    "Confirma informações fornecidas pelo usuário antes de prosseguir com ações. Valida hipóteses, verifica dados e confirma ou nega afirmações com base nas regras e políticas conhecidas do produto ou processo.";
inline constexpr std::string_view DEFAULT_CONFIRMATION_TEMPLATE =
    "1. Identifique a hipótese ou afirmação do usuário.\n"
    "2. Compare com as regras, políticas e dados disponíveis.\n"
    "3. Confirme ou negue com justificativa clara.";
inline constexpr std::string_view DEFAULT_CONFIRMATION_FORMAT =
    "Responda de forma direta: primeiro a conclusão (Sim/Não), seguida de uma explicação breve e objetiva do motivo.";

struct ConfirmationPromptOptions {
    std::string confirmation_about;
    std::string confirmation_template;
    std::string confirmation_format;
};

// The complete instruction text of the confirmation agent.
std::string get_confirmation_prompt(const ConfirmationPromptOptions& options = {});

// Builder record: the same fields as ConfirmationPromptOptions; build() is
// get_confirmation_prompt with every field passed along.
struct ConfirmationPromptBuilder {
    std::string confirmation_about;
    std::string confirmation_template;
    std::string confirmation_format;

    std::string build() const;
};

}  // namespace vendrask::prompts::confirmation
