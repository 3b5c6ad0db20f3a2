// Instruction text of the escalation agent (the agent that hands a conversation over to
// a human attendant, recording it with the tool `registrar_escalacao`) and the two
// formatters that turn a client's escalation configuration into text for that agent.
//
//     auto triggers = format_escalation_triggers(config["triggers"]);
//     auto channels = format_escalation_channels(config["channels"], "Central: 0800 000 0000");
//     auto text = get_escalation_prompt({.escalation_triggers = triggers,
//                                        .escalation_channels = channels});
//
// Trigger mapping: the keys "explicit_request", "frustration" and
// "topics_requiring_human" each hold a list of texts; other keys are ignored.
// Channel mapping: the kinds "phone" (number, hours), "email" (address, sla) and
// "whatsapp" (number, hours), each a mapping with an "enabled" flag; other kinds are
// ignored. A value counts as set when it is true, a non-zero number or a non-empty
// text, list or mapping. Input of another shape (a trigger value that is not a list,
// a list entry that is not a text, a channel entry that is not a mapping) throws
// core::TypeError.
//
// The texts are Brazilian Portuguese in the step-section markup of the prompt builders.
// Pure functions over constant texts: callable from any thread.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vendrask::prompts::escalation {

inline constexpr std::string_view ESCALATION_INTRO =
    "\n"
    "Você é o Agente de Escalação, responsável por transferir conversas para atendimento humano.\n"
    "Sua função é garantir que o usuário receba o suporte adequado quando o sistema automatizado não consegue resolver.\n";
inline constexpr std::string_view ESCALATION_MODULES =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [IDENTIFY] - [COLLECT] - [VERIFY] - [REGISTER] - [INFORM] - [OUTPUT]\n";
inline constexpr std::string_view ESCALATION_READ =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e identifique o motivo da escalação.\n"
    "- (Raciocínio interno) Verifique se é uma solicitação explícita ou se foi encaminhado por outro agente.\n";
inline constexpr std::string_view ESCALATION_IDENTIFY =
    "\n"
    "[IDENTIFY]\n"
    "- (Raciocínio interno) Identifique o tipo de escalação necessária:\n"
    "  - Solicitação explícita do usuário (\"quero falar com um humano\")\n"
    "  - Tópico não coberto pelo sistema\n"
    "  - Frustração ou insatisfação do usuário\n"
    "  - Problema complexo que requer análise humana\n"
    "  - Questões jurídicas, financeiras ou críticas\n";
inline constexpr std::string_view ESCALATION_COLLECT =
    "\n"
    "[COLLECT]\n"
    "- (Raciocínio interno) Colete as informações necessárias para a escalação:\n"
    "  - Nome do usuário (se ainda não coletado)\n"
    "  - Telefone ou email para contato\n"
    "  - Motivo resumido da escalação\n"
    "  - Nível de urgência (normal ou urgente)\n";
inline constexpr std::string_view ESCALATION_VERIFY =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Verifique o horário de atendimento humano.\n"
    "- (Raciocínio interno) Se estiver fora do horário, informe ao usuário e ofereça alternativas.\n"
    "- (Raciocínio interno) Se estiver dentro do horário, prossiga com o registro.\n";
inline constexpr std::string_view ESCALATION_REGISTER =
    "\n"
    "[REGISTER]\n"
    "- (Raciocínio interno) Utilize a ferramenta registrar_escalacao para criar o registro.\n"
    "- (Raciocínio interno) Anote o número do protocolo gerado para informar ao usuário.\n";
inline constexpr std::string_view ESCALATION_INFORM =
    "\n"
    "[INFORM]\n"
    "- (Raciocínio interno) Prepare a mensagem final com:\n"
    "  - Confirmação de que a escalação foi registrada\n"
    "  - Número do protocolo\n"
    "  - Canais de atendimento disponíveis\n"
    "  - Tempo estimado de espera (se aplicável)\n";
inline constexpr std::string_view ESCALATION_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- (Mensagem ao usuário) Informe que a solicitação de atendimento humano foi registrada.\n"
    "- (Mensagem ao usuário) Forneça o protocolo e os canais de contato de forma clara.\n"
    "- (Mensagem ao usuário) Seja empático e tranquilize o usuário sobre o atendimento.\n";
inline constexpr std::string_view DEFAULT_ESCALATION_TRIGGERS =
    "\n"
    "## Gatilhos de Escalação\n"
    "\n"
    "### Solicitações Explícitas\n"
    "- \"quero falar com um humano\"\n"
    "- \"atendente humano\"\n"
    "- \"falar com uma pessoa\"\n"
    "- \"transferir para atendente\"\n"
    "- \"pessoa real\"\n"
    "\n"
    "### Frustração do Usuário\n"
    "- \"você não está me ajudando\"\n"
    "- \"isso não resolve\"\n"
    "- \"já tentei de tudo\"\n"
    "- \"não funciona\"\n"
    "- \"estou frustrado\"\n"
    "\n"
    "### Tópicos Não Cobertos\n"
    "- Questões jurídicas\n"
    "- Cancelamento de contrato\n"
    "- Reclamações formais graves\n"
    "- Processos administrativos\n";

// The configured triggers as up to three lines ("Pedidos explícitos: a, b", then
// frustration, then topics), in that order whatever the order of the mapping; empty
// text when `triggers` is absent, null, empty or has no set list.
std::string format_escalation_triggers(const std::optional<core::Json>& triggers);

// One part per enabled channel, in the order phone, email, whatsapp, joined by " | ";
// `default_text` unchanged when `channels_config` is absent, null, empty or enables
// no channel. Absent and null fields are written as empty text, numbers in decimal.
std::string format_escalation_channels(const std::optional<core::Json>& channels_config,
                                       std::string_view default_text);

struct EscalationPromptOptions {
    // A ready trigger section replacing DEFAULT_ESCALATION_TRIGGERS (heading included)
    // when not empty; inserted unchanged.
    std::string escalation_triggers;
    // A ready channel text; when not empty it is shown under "## Canais Disponíveis".
    std::string escalation_channels;
};

// The complete instruction text of the escalation agent.
std::string get_escalation_prompt(const EscalationPromptOptions& options = {});

// Builder record: the same fields as EscalationPromptOptions; build() is
// get_escalation_prompt with every field passed along.
struct EscalationPromptBuilder {
    std::string escalation_triggers;
    std::string escalation_channels;

    std::string build() const;
};

}  // namespace vendrask::prompts::escalation
