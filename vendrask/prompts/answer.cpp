/*
 * Builds the answer agent's prompt by placing the client's template in the [ROUTE] step and, when
 * there is something to say, a block of assumed values between the introduction and the step list.
 * The builder record forwards to get_answer_prompt, which calls
 * detail::build_context_defaults_block and then appends the sections in the order ANSWER_MODULES
 * lists them.
 */
#include "vendrask/prompts/answer.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vendrask::prompts::answer {
namespace {

// The closing two spaces indent only the template's first line; later lines of a multi-line
// template start at the margin.
constexpr std::string_view ROUTE_HEAD =
    "\n"
    "[ROUTE]\n"
    "- (Raciocínio interno) Responder à pergunta do usuário usando o template de resposta como guia:\n"
    "  ";
constexpr std::string_view ROUTE_TAIL =
    "\n"
    "- (Raciocínio interno) Identifique se todas as informações obrigatórias do template estão preenchidas. Se faltar algo, solicite diretamente ao usuário.\n";
constexpr std::string_view DEFAULTS_HEADING =
    "## Defaults quando dados do usuário estão ausentes";
constexpr std::string_view DEFAULTS_LINE_1 =
    "Quando algum campo abaixo não estiver presente em ``user_context.metadata``,";
constexpr std::string_view DEFAULTS_LINE_2 =
    "assuma o valor padrão SEM perguntar ao usuário e prossiga com a resposta.";
constexpr std::string_view ANNOUNCE_INSTRUCTION =
    "Quando aplicar qualquer um dos defaults acima, inicie a resposta com a linha a seguir (substitua os placeholders ``{campo}`` pelos valores realmente assumidos; emita UMA única vez por conversa):";

// Puts breaks between lines and none at the end; an empty element becomes a blank line, so {"a",
// "", "b"} gives "a\n\nb".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

namespace detail {

// The type check runs first, so a list or a number throws even when an announce template is
// present. With {"uf": "SP"} and no template the result is five lines: heading, two rule lines, a
// blank one and "- uf: 'SP'".
std::string build_context_defaults_block(const std::optional<core::Json>& values,
                                         const std::optional<std::string>& announce_template) {
    bool has_values = false;
    if (values.has_value() && !values->is_null()) {
        if (!values->is_object()) {
            throw core::TypeError("context defaults values must be a mapping, got " + std::string(values->type_name()));
        }
        has_values = !values->empty();
    }
    // Trimming comes before the emptiness test, so a template of blanks counts as none.
    const std::string announce(
        announce_template.has_value() ? core::pytext::strip(*announce_template) : std::string_view{});
    if (!has_values && announce.empty()) return {};

    std::vector<std::string> lines{std::string(DEFAULTS_HEADING), std::string(DEFAULTS_LINE_1),
                                   std::string(DEFAULTS_LINE_2)};
    if (has_values) {
        lines.emplace_back();
        for (const auto& [key, value] : values->items()) {
            lines.push_back("- " + key + ": " + core::pytext::repr(value));
        }
    }
    if (!announce.empty()) {
        lines.emplace_back();
        lines.emplace_back(ANNOUNCE_INSTRUCTION);
        lines.emplace_back();
        lines.push_back(announce);
    }
    return join_lines(lines);
}

}  // namespace detail

std::string get_answer_prompt(const AnswerPromptOptions& options) {
    std::string route;
    route += ROUTE_HEAD;
    route += options.answer_template;
    route += ROUTE_TAIL;

    const std::string defaults =
        detail::build_context_defaults_block(options.context_defaults_values, options.context_defaults_announce_template);

    std::string out(ANSWER_INTRO);
    if (!defaults.empty()) {
        out += '\n';
        out += defaults;
    }
    // The view of route is valid because route outlives the loop. Sections bring their own outer
    // line breaks and the defaults block has none, which is why the block sits one blank line from
    // its neighbours and sections sit two apart.
    for (std::string_view section : {ANSWER_MODULES, ANSWER_READ, ANSWER_SUMMARY, ANSWER_EXTRACT, ANSWER_ANALYZE,
                                   std::string_view(route), ANSWER_VERIFY, ANSWER_REVIEW, ANSWER_FORMAT,
                                   ANSWER_OUTPUT}) {
        out += '\n';
        out += section;
    }
    return out;
}

// The mapping arrives as a set optional, so a value of the wrong type throws here too. Designated
// initializers must keep the field order of AnswerPromptOptions.
std::string AnswerPromptBuilder::build() const {
    return get_answer_prompt({
        .answer_template = answer_template,
        .context_defaults_values = context_defaults_values,
        .context_defaults_announce_template = context_defaults_announce_template,
    });
}

}  // namespace vendrask::prompts::answer
