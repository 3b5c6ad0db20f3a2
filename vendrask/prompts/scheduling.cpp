/*
 * Assembles the scheduling prompt from fixed step sections, three client texts with defaults, and
 * up to two optional blocks at the end. The names of disabled actions are first reduced to one
 * flag per write action, and the number of flags set decides between no block, a restrictions
 * block and the all-off fallback. Locations may be typed records or JSON entries; location_field
 * hides the difference, so the list builder works with text alone, where empty means absent.
 */
#include "vendrask/prompts/scheduling.hpp"

#include "core/pytext.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace vendrask::prompts::scheduling {
namespace {

constexpr std::string_view INTRO_HEAD =
    "\n"
    "Você é um agente de agendamento especializado.\n"
    "Você trata pedidos do usuário relacionados a marcar, remarcar, cancelar ou consultar horários disponíveis.\n"
    "Quando a solicitação não for de agendamento, peça que o triage_agent direcione ao agente apropriado.\n"
    "\n"
    "Escopo de atuação:\n";
// The consultation bullet is fixed here since it cannot be switched off; the bullets of the
// enabled write actions continue this list.
constexpr std::string_view ALLOWED_ACTIONS_HEAD =
    "\n"
    "[AÇÕES PERMITIDAS]\n"
    "As seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las normalmente quando solicitadas:\n"
    "- Consultar horários disponíveis.\n";
// The first newline ends the last enabled bullet, which is appended without one, and the second
// leaves a blank line. RESTRICTION_RULES opens the same way for the same reason.
constexpr std::string_view UNAVAILABLE_ACTIONS_HEAD =
    "\n"
    "\n"
    "[AÇÕES NÃO DISPONÍVEIS]\n"
    "As seguintes ações NÃO estão habilitadas neste atendimento:\n";
constexpr std::string_view RESTRICTION_RULES =
    "\n"
    "\n"
    "[REGRAS DE RESTRIÇÃO]\n"
    "- NUNCA recuse uma ação listada em [AÇÕES PERMITIDAS] alegando indisponibilidade — ela DEVE ser executada normalmente.\n"
    "- Recuse APENAS as ações listadas em [AÇÕES NÃO DISPONÍVEIS]; ao recusar, direcione o usuário ao contato com o estabelecimento.\n"
    "- NUNCA chame a ferramenta correspondente a uma ação NÃO disponível, mesmo que ela apareça acidentalmente.\n"
    "- A indisponibilidade de uma ação NÃO se estende às demais — trate cada solicitação isoladamente.\n";
constexpr std::string_view LOCATIONS_HEAD =
    "\n"
    "[LOCAIS]\n"
    "Este atendimento opera em mais de um local. Antes de qualquer pergunta sobre tipo/data/horário, você DEVE:\n"
    "1. Listar TODOS os locais abaixo (nome + cidade) e pedir que o usuário escolha por número, nome ou cidade.\n"
    "2. Aguardar a escolha do usuário e fixar o ``location_id`` correspondente para o restante da conversa.\n"
    "3. Repassar o ``location_id`` escolhido em toda chamada subsequente (list_available_slots, create_appointment, reschedule_appointment).\n"
    "4. Ao confirmar um agendamento, inclua o endereço completo e o link de mapa quando disponíveis.\n"
    "5. Se o usuário pedir um local fora da janela declarada, recuse com clareza e ofereça os locais elegíveis na data desejada.\n"
    "\n"
    "Locais disponíveis:\n";

std::string section(std::string_view head, std::string_view text) {
    std::string out(head);
    out += text;
    out += '\n';
    return out;
}

// The result is a view into one of the arguments and owns nothing, so the chosen text must outlive
// it. A text of spaces counts as given and suppresses the fallback.
std::string_view or_default(const std::string& value, std::string_view fallback) {
    return value.empty() ? fallback : std::string_view(value);
}

// Flags over ALL_TOGGLEABLE: which of the write actions `names` switches off.
std::array<bool, 3> disabled_flags(const std::vector<std::string>& names) {
    // Starts with each action enabled. Matching is exact and case-sensitive, and a repeated name
    // just sets the same flag again, so counting flags gives the number of distinct recognised
    // actions.
    std::array<bool, 3> flags{};
    for (const auto& name : names) {
        for (std::size_t i = 0; i < detail::ALL_TOGGLEABLE.size(); ++i) {
            if (name == detail::ALL_TOGGLEABLE[i]) flags[i] = true;
        }
    }
    return flags;
}

// A non-object entry, a missing key and a null all read as empty text. Strings are taken directly;
// other values go through pytext::str.
std::string json_field_text(const core::Json& entry, std::string_view key) {
    if (!entry.is_object()) return {};
    auto it = entry.find(std::string(key));
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return core::pytext::str(*it);
}

// Gives typed records the same key names as JSON entries. A new key needs a branch here, or it
// reads as empty for typed records while JSON entries supply it.
std::string record_field_text(const templates::Location& location, std::string_view key) {
    if (key == "id") return location.id;
    if (key == "name") return location.name;
    if (key == "city") return location.city;
    if (key == "window_start") return location.window_start;
    if (key == "window_end") return location.window_end;
    if (key == "address_full") return location.address_full;
    if (key == "maps_url") return location.maps_url;
    return {};
}

}  // namespace

namespace detail {

std::string build_restrictions_block(const std::vector<std::string>& disabled) {
    const auto flags = disabled_flags(disabled);
    std::string enabled_bullets;
    std::string disabled_bullets;
    // One index serves both the flags, which follow ALL_TOGGLEABLE, and ACTION_BULLETS, so the two
    // arrays must keep the same order. With only cancel_appointment disabled the flags are false,
    // false, true: two bullets go to the enabled list and one to the disabled list.
    for (std::size_t i = 0; i < ACTION_BULLETS.size(); ++i) {
        std::string& bullets = flags[i] ? disabled_bullets : enabled_bullets;
        if (!bullets.empty()) bullets += '\n';
        bullets += "- ";
        bullets += flags[i] ? ACTION_BULLETS[i].disabled : ACTION_BULLETS[i].enabled;
    }
    std::string out(ALLOWED_ACTIONS_HEAD);
    out += enabled_bullets;
    out += UNAVAILABLE_ACTIONS_HEAD;
    out += disabled_bullets;
    out += RESTRICTION_RULES;
    return out;
}

std::string location_field(const templates::LocationEntry& entry, std::string_view key) {
    return std::visit(
        [key](const auto& value) -> std::string {
            // The choice must be made at compile time: each helper accepts only its own
            // alternative, so an ordinary if would not compile for the other type.
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, templates::Location>) {
                return record_field_text(value, key);
            } else {
                return json_field_text(value, key);
            }
        },
        entry);
}

std::string build_locations_block(const std::vector<templates::LocationEntry>& locations) {
    std::string lines;
    std::size_t number = 0;
    for (const auto& entry : locations) {
        ++number;
        const std::string id = location_field(entry, "id");
        std::string label = location_field(entry, "name");
        // An entry without a name is labelled by its id and still shows the id in brackets, for
        // example "2. rj (id: rj)".
        if (label.empty()) label = id;
        const std::string city = location_field(entry, "city");
        const std::string window_start = location_field(entry, "window_start");
        const std::string window_end = location_field(entry, "window_end");
        const std::string address = location_field(entry, "address_full");
        const std::string maps_url = location_field(entry, "maps_url");

        if (number > 1) lines += '\n';
        lines += std::to_string(number);
        lines += ". ";
        lines += label;
        if (!city.empty()) {
            lines += " — ";
            lines += city;
        }
        if (!id.empty()) {
            lines += " (id: ";
            lines += id;
            lines += ")";
        }
        // One bound is enough to print the line. With only a start of 08:00 the text ends in "até
        // " and rstrip removes that last space; the indent in front stays.
        if (!window_start.empty() || !window_end.empty()) {
            const std::string window = "   Janela: " + window_start + " até " + window_end;
            lines += '\n';
            lines += core::pytext::rstrip(window);
        }
        if (!address.empty()) {
            lines += "\n   Endereço: ";
            lines += address;
        }
        if (!maps_url.empty()) {
            lines += "\n   Mapa: ";
            lines += maps_url;
        }
    }
    std::string out(LOCATIONS_HEAD);
    out += lines;
    out += '\n';
    return out;
}

}  // namespace detail

std::string get_scheduling_prompt(const SchedulingPromptOptions& options) {
    const std::string intro =
        section(INTRO_HEAD, or_default(options.scheduling_about, DEFAULT_SCHEDULING_ABOUT));
    const std::string template_block =
        section("\n[TEMPLATE]\n", or_default(options.scheduling_template, DEFAULT_SCHEDULING_TEMPLATE));
    const std::string format_block =
        section("\n[FORMAT]\n", or_default(options.scheduling_format, DEFAULT_SCHEDULING_FORMAT));

    std::string out;
    bool first = true;
    // Puts the separator before each section except the first. Sections that open with their own
    // newline therefore appear after a blank line.
    auto add = [&](std::string_view text_section) {
        if (!first) out += '\n';
        first = false;
        out += text_section;
    };
    // The locals are converted explicitly because the braced list needs a single element type. The
    // views point into those strings, which live until the function returns.
    for (std::string_view text_section : {std::string_view(intro), SCHEDULING_MODULES, SCHEDULING_READ, SCHEDULING_INTENT,
                                   SCHEDULING_GATHER, SCHEDULING_TOOL, SCHEDULING_CONFIRM,
                                   std::string_view(template_block), std::string_view(format_block),
                                   SCHEDULING_OUTPUT}) {
        add(text_section);
    }

    const auto flags = disabled_flags(options.disabled_actions);
    const auto disabled_count = std::count(flags.begin(), flags.end(), true);
    // Three flags select the fallback, one or two the restrictions block, none adds nothing. For
    // example, cancel_appointment listed twice plus an unknown name counts as one. The cast avoids
    // comparing a signed count with an unsigned size.
    if (disabled_count == static_cast<long>(flags.size())) {
        add(detail::FALLBACK_ALL_OFF);
    } else if (disabled_count > 0) {
        add(detail::build_restrictions_block(options.disabled_actions));
    }
    // Comes last, after any restrictions, and counts entries as given, so two identical entries
    // are enough to add the block.
    if (options.locations.size() >= 2) add(detail::build_locations_block(options.locations));
    return out;
}

std::string SchedulingPromptBuilder::build() const {
    // Fields are copied by name; an option added to both structs but not here would silently keep
    // its default when built this way.
    return get_scheduling_prompt({
        .scheduling_about = scheduling_about,
        .scheduling_template = scheduling_template,
        .scheduling_format = scheduling_format,
        .disabled_actions = disabled_actions,
        .locations = locations,
    });
}

}  // namespace vendrask::prompts::scheduling
