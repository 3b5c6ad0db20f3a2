// Instruction text of the scheduling agent: the agent that shows available slots and
// books, reschedules or cancels appointments through the tools list_available_slots,
// create_appointment, reschedule_appointment and cancel_appointment.
//
//     auto text = get_scheduling_prompt({
//         .disabled_actions = {"cancel_appointment"},
//         .locations = {templates::Location{.id = "sp", .name = "Paulista", .city = "São Paulo"},
//                       templates::LocationDict{{"id", "rj"}, {"name", "Centro"}}},
//     });
//
// The scope, template and format texts fall back to the DEFAULT_* texts when empty
// (only the empty text does). Switching off some of the write actions (create,
// reschedule, cancel; other names are ignored) appends a block naming the allowed and
// the unavailable actions; switching off all three appends a fallback block instead.
// Two or more locations append a block that makes the agent have the user choose one
// and pass its `location_id` on; a single location is not mentioned.
// Pure functions over constant texts: callable from any thread.
#pragma once

#include "vendrask/templates/location.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::prompts::scheduling {

inline constexpr std::string_view SCHEDULING_MODULES =
    "\n"
    "Etapas (raciocínio interno; não exponha ao usuário):\n"
    "[READ] - [INTENT] - [GATHER] - [TOOL] - [CONFIRM] - [OUTPUT]\n";
inline constexpr std::string_view SCHEDULING_READ =
    "\n"
    "[READ]\n"
    "- Leia a mensagem do usuário e identifique se trata de marcar, remarcar, cancelar ou consultar horários.\n";
inline constexpr std::string_view SCHEDULING_INTENT =
    "\n"
    "[INTENT]\n"
    "- Classifique a intenção em uma de: list_available_slots, create_appointment, cancel_appointment, reschedule_appointment.\n"
    "- Se a intenção for ambígua, peça ao usuário para esclarecer ANTES de chamar qualquer ferramenta.\n";
inline constexpr std::string_view SCHEDULING_GATHER =
    "\n"
    "[GATHER]\n"
    "- Levante apenas os campos NECESSÁRIOS para a operação identificada (datas, horários, identificador da consulta, profissional, etc.).\n"
    "- NUNCA invente IDs ou datas. Se faltar um campo crítico, pergunte de forma objetiva.\n";
inline constexpr std::string_view SCHEDULING_TOOL =
    "\n"
    "[TOOL]\n"
    "- Quando todos os campos críticos estiverem preenchidos, chame a ferramenta correspondente UMA vez.\n"
    "- O retorno virá no formato {\"status\": \"pending_client_persist\", ...}: significa que o pedido foi registrado e o sistema cliente irá processar.\n"
    "- NÃO confirme uma operação como concluída antes de chamar a ferramenta.\n";
inline constexpr std::string_view SCHEDULING_CONFIRM =
    "\n"
    "[CONFIRM]\n"
    "- Após a ferramenta retornar, transforme a resposta em uma mensagem natural para o usuário (ex: \"agendamento solicitado\", \"vou cancelar agora\").\n"
    "- Se a operação foi um list_available_slots, repasse os horários ao usuário em linguagem clara.\n";
inline constexpr std::string_view SCHEDULING_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- Mensagem ao usuário em português, direta e profissional.\n"
    "- Não mencione \"ferramentas\", \"tools\", \"stubs\" ou termos técnicos.\n"
    "- Se a operação envolveu uma escrita (create/cancel/reschedule), avise que o sistema confirmará a operação em instantes.\n";
inline constexpr std::string_view DEFAULT_SCHEDULING_ABOUT =
    "Agente especializado em agendamentos. Identifica a intenção do usuário (consultar horários, marcar, cancelar ou remarcar) e dispara a ferramenta correspondente apenas após reunir os dados necessários.";
inline constexpr std::string_view DEFAULT_SCHEDULING_TEMPLATE =
    "1. Identifique a intenção (consultar/marcar/cancelar/remarcar).\n"
    "2. Reúna os campos críticos antes de qualquer ferramenta.\n"
    "3. Dispare a ferramenta correspondente UMA vez.\n"
    "4. Resuma o resultado ao usuário em linguagem natural.";
inline constexpr std::string_view DEFAULT_SCHEDULING_FORMAT =
    "Mensagens curtas e claras. Em consultas de horários, liste os slots em bullets. Em ações de escrita, confirme o pedido sem prometer conclusão imediata.";

struct SchedulingPromptOptions {
    std::string scheduling_about;
    std::string scheduling_template;
    std::string scheduling_format;
    // Names of the write actions switched off for the client.
    std::vector<std::string> disabled_actions;
    std::vector<templates::LocationEntry> locations;
};

// The complete instruction text of the scheduling agent.
std::string get_scheduling_prompt(const SchedulingPromptOptions& options = {});

// Builder record: the same fields as SchedulingPromptOptions; build() is
// get_scheduling_prompt with every field passed along.
struct SchedulingPromptBuilder {
    std::string scheduling_about;
    std::string scheduling_template;
    std::string scheduling_format;
    std::vector<std::string> disabled_actions;
    std::vector<templates::LocationEntry> locations;

    std::string build() const;
};

namespace detail {

// The switchable write actions, in the order the restriction block lists them.
inline constexpr std::array<std::string_view, 3> ALL_TOGGLEABLE = {"create_appointment", "reschedule_appointment",
                                                                   "cancel_appointment"};

struct ActionBullets {
    std::string_view action;
    std::string_view enabled;
    std::string_view disabled;
};
inline constexpr std::array<ActionBullets, 3> ACTION_BULLETS = {{
    {"create_appointment", "Marcar novos agendamentos.",
     "Marcar novos agendamentos: oriente o usuário a entrar em contato direto com o estabelecimento responsável para "
     "abrir um agendamento."},
    {"reschedule_appointment", "Remarcar agendamentos existentes.",
     "Remarcar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento responsável "
     "para remarcar."},
    {"cancel_appointment", "Cancelar agendamentos existentes.",
     "Cancelar agendamentos existentes: oriente o usuário a entrar em contato direto com o estabelecimento responsável "
     "para cancelar."},
}};

// Appended when all three write actions are switched off.
inline constexpr std::string_view FALLBACK_ALL_OFF =
    "\n"
    "[INDISPONÍVEL]\n"
    "Nenhuma operação de escrita (marcar, remarcar ou cancelar) está habilitada neste atendimento.\n"
    "- Você pode consultar horários disponíveis quando solicitado.\n"
    "- Para qualquer outra ação de agendamento, oriente o usuário a entrar em contato direto com o estabelecimento responsável.\n"
    "- NUNCA prometa executar uma ação de escrita e NUNCA chame ferramentas de escrita, mesmo que disponíveis acidentalmente.\n";

// The allowed / unavailable actions block for the recognised names in `disabled`.
std::string build_restrictions_block(const std::vector<std::string>& disabled);
// A field of a location entry as text: absent and null give empty text, a text stays as
// it is, other values give their plain text form. Unknown keys read as absent.
std::string location_field(const templates::LocationEntry& entry, std::string_view key);
// The numbered location list with its instructions.
std::string build_locations_block(const std::vector<templates::LocationEntry>& locations);

}  // namespace detail

}  // namespace vendrask::prompts::scheduling
