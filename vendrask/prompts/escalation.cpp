/*
 * Builds the Portuguese prompt that guides handing a user over to a human, and turns JSON settings
 * for triggers and channels into the short texts that fit in it. The two formatters are driven by
 * fixed row tables, which set both the accepted keys and the output order. get_escalation_prompt
 * does not call them: it takes finished texts in its options, so settings have to be formatted
 * first. Missing settings give empty or default text, while a value of the wrong kind throws
 * core::TypeError naming the kind found.
 */
#include "vendrask/prompts/escalation.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <string>
#include <string_view>

namespace vendrask::prompts::escalation {
namespace {

// Appended straight after ESCALATION_INTRO with no separator, so the two leading line breaks are
// what sets the first header apart. Changing any character here also changes the prompt that the
// golden forms are compared with.
constexpr std::string_view INTRO_ROLE =
    "\n"
    "\n"
    "## Seu Papel\n"
    "\n"
    "Você ajuda os usuários que precisam de atendimento humano:\n"
    "1. **Identificar** o motivo da escalação\n"
    "2. **Coletar** informações de contato\n"
    "3. **Verificar** disponibilidade de atendimento\n"
    "4. **Registrar** a solicitação\n"
    "5. **Informar** o protocolo e canais disponíveis\n"
    "\n"
    "## Quando Escalar\n"
    "\n"
    "- O usuário solicita explicitamente falar com um humano\n"
    "- O tópico não é coberto pelo sistema automatizado\n"
    "- O usuário demonstra frustração ou insatisfação\n"
    "- O problema é complexo e requer análise humana\n"
    "- Questões jurídicas, financeiras ou críticas\n";
// Starts with one line break of its own, on top of the one the section loop in
// get_escalation_prompt puts before it.
constexpr std::string_view GUIDELINES =
    "\n"
    "## Diretrizes\n"
    "\n"
    "- Seja empático e demonstre que entende a necessidade do usuário\n"
    "- Nunca force o usuário a usar o sistema automatizado se ele quer um humano\n"
    "- Colete apenas as informações essenciais para o contato\n"
    "- Informe claramente o tempo estimado de resposta\n"
    "- Se fora do horário, ofereça alternativas (callback, email, etc.)\n"
    "\n"
    "## Tom de Voz\n"
    "\n"
    "- Seja compreensivo e profissional\n"
    "- Valide os sentimentos do usuário\n"
    "- Transmita confiança de que o problema será resolvido\n"
    "- Evite frases como \"infelizmente\" ou \"não é possível\"\n";

// Pairs a key of the triggers mapping with the text that opens its output line; the label brings
// its own colon and blank.
struct TriggerRow {
    std::string_view key;
    std::string_view label;
};
// Row order is output order, whatever the order in the JSON. Keys not listed here are ignored
// without an error, so a new trigger kind needs a row.
constexpr TriggerRow TRIGGER_ROWS[] = {
    {"explicit_request", "Pedidos explícitos: "},
    {"frustration", "Indicadores de frustração: "},
    {"topics_requiring_human", "Tópicos que requerem humano: "},
};

// main_field names the entry shown after the label and detail_field the one shown in brackets,
// which lets one loop serve channels with different fields.
struct ChannelRow {
    std::string_view kind;
    std::string_view label;
    std::string_view main_field;
    std::string_view detail_field;
};
constexpr ChannelRow CHANNEL_ROWS[] = {
    {"phone", "Telefone: ", "number", "hours"},
    {"email", "Email: ", "address", "sla"},
    {"whatsapp", "WhatsApp: ", "number", "hours"},
};

// Python's name for the kind of a JSON value, for error messages.
std::string kind_name(const core::Json& value) {
    // Signed and unsigned integers are separate kinds in the JSON library but one in Python, so
    // both give "int". The default covers the library's remaining kinds.
    switch (value.type()) {
        case core::Json::value_t::null: return "NoneType";
        case core::Json::value_t::boolean: return "bool";
        case core::Json::value_t::number_integer:
        case core::Json::value_t::number_unsigned: return "int";
        case core::Json::value_t::number_float: return "float";
        case core::Json::value_t::string: return "str";
        case core::Json::value_t::array: return "list";
        case core::Json::value_t::object: return "dict";
        default: return "object";
    }
}

// An empty optional and a JSON null mean the same to the callers. They test this first because
// they dereference the optional right after.
bool is_absent(const std::optional<core::Json>& value) {
    return !value.has_value() || value->is_null();
}

// Text form of a channel field: absent and null give empty text, a text stays as it
// is, anything else is written in its plain text form (a number in decimal).
std::string field_text(const core::Json& entry, std::string_view field) {
    // The entry must already be known to be an object; format_escalation_channels checks that
    // before calling.
    auto it = entry.find(std::string(field));
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return core::pytext::str(*it);
}

}  // namespace

std::string format_escalation_triggers(const std::optional<core::Json>& triggers) {
    // The order matters: the first test guards the dereference in the second. A value that is_set
    // rejects returns here too, before the check for a mapping could throw.
    if (is_absent(triggers) || !core::pytext::is_set(*triggers)) return {};
    if (!triggers->is_object()) {
        throw core::TypeError("escalation triggers must be a mapping, got " + kind_name(*triggers));
    }
    std::string out;
    // Stays true until a row is written, so line breaks fall only between rows. With two entries
    // "a" and "b" for the first key and "c" for the last, the result is "Pedidos explícitos: a,
    // b", a line break, then "Tópicos que requerem humano: c".
    bool first = true;
    for (const auto& row : TRIGGER_ROWS) {
        auto it = triggers->find(std::string(row.key));
        if (it == triggers->end() || !core::pytext::is_set(*it)) continue;
        if (!it->is_array()) {
            throw core::TypeError("escalation trigger '" + std::string(row.key) + "' must be a list of texts, got " +
                                  kind_name(*it));
        }
        if (!first) out += '\n';
        first = false;
        out += row.label;
        bool first_entry = true;
        for (const auto& entry : *it) {
            // Entries are checked as they are added, and one bad entry throws away the whole text.
            // The check also makes the string reference taken below valid.
            if (!entry.is_string()) {
                throw core::TypeError("escalation trigger '" + std::string(row.key) +
                                      "' must hold texts only, got " + kind_name(entry));
            }
            if (!first_entry) out += ", ";
            first_entry = false;
            out += entry.get_ref<const std::string&>();
        }
    }
    return out;
}

std::string format_escalation_channels(const std::optional<core::Json>& channels_config,
                                       std::string_view default_text) {
    if (is_absent(channels_config) || !core::pytext::is_set(*channels_config)) return std::string(default_text);
    if (!channels_config->is_object()) {
        throw core::TypeError("escalation channels must be a mapping, got " + kind_name(*channels_config));
    }
    std::string out;
    bool first = true;
    for (const auto& row : CHANNEL_ROWS) {
        auto it = channels_config->find(std::string(row.kind));
        if (it == channels_config->end()) continue;  // an absent kind is a disabled one
        if (!it->is_object()) {
            throw core::TypeError("escalation channel '" + std::string(row.kind) + "' must be a mapping, got " +
                                  kind_name(*it));
        }
        auto enabled = it->find("enabled");
        // A channel without an "enabled" entry counts as disabled, so listing its number or
        // address alone does not show it.
        if (enabled == it->end() || !core::pytext::is_set(*enabled)) continue;
        if (!first) out += " | ";
        first = false;
        // A phone entry with number "0800" and hours "8h-18h" becomes "Telefone: 0800 (8h-18h)"; a
        // second enabled channel would follow after " | ".
        out += row.label;
        out += field_text(*it, row.main_field);
        out += " (";
        out += field_text(*it, row.detail_field);
        out += ")";
    }
    // Still true when no channel was enabled, so a mapping with every channel switched off gives
    // the same default as no mapping.
    if (first) return std::string(default_text);
    return out;
}

std::string get_escalation_prompt(const EscalationPromptOptions& options) {
    std::string out;
    // intro
    out += '\n';
    out += ESCALATION_INTRO;
    out += INTRO_ROLE;
    // trigger section
    out += '\n';
    // Empty triggers select the default text, so this section cannot be left out. Both branches
    // are views, which gives the expression one type and copies no string.
    out += options.escalation_triggers.empty() ? std::string_view(DEFAULT_ESCALATION_TRIGGERS)
                                               : std::string_view(options.escalation_triggers);
    // channels section (an empty one keeps its place in the join)
    out += '\n';
    // Unlike the triggers, empty channels have no fallback here: header and body are both dropped
    // and only the line break above remains.
    if (!options.escalation_channels.empty()) {
        out += "\n## Canais Disponíveis\n\n";
        out += options.escalation_channels;
        out += '\n';
    }
    // The list fixes the order of the remaining sections. Each gets one line break before it and
    // none after, so the prompt ends exactly as ESCALATION_OUTPUT does.
    for (std::string_view section : {GUIDELINES, ESCALATION_MODULES, ESCALATION_READ, ESCALATION_IDENTIFY,
                                   ESCALATION_COLLECT, ESCALATION_VERIFY, ESCALATION_REGISTER, ESCALATION_INFORM,
                                   ESCALATION_OUTPUT}) {
        out += '\n';
        out += section;
    }
    return out;
}

std::string EscalationPromptBuilder::build() const {
    // Both members are passed on unchanged, so an empty one is treated just as in a direct call:
    // default triggers, no channels section.
    return get_escalation_prompt({
        .escalation_triggers = escalation_triggers,
        .escalation_channels = escalation_channels,
    });
}

}  // namespace vendrask::prompts::escalation
