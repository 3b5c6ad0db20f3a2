// Instruction text of the answer agent: the specialist that answers the user's question
// by following the client's answer template, using what was collected earlier in the
// conversation, and hands the conversation back to triage once the answer is delivered.
//
//     auto text = get_answer_prompt({
//         .answer_template = "Plano: {plano}\nValor: {valor}",
//         .context_defaults_values = core::Json{{"uf", "SP"}},
//         .context_defaults_announce_template = "Considerei {campo} = {valor}.",
//     });
//
// The context defaults reach the agent only as prompt text: a block telling it which
// value to assume for each missing field of the user's metadata (values in Python
// literal notation: 'SP', 3, True, None, ['a'], {'k': 1}) and, when an announce template
// is given, the line to start its answer with. The placeholders are left for the agent.
// Pure functions over constant texts: callable from any thread.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vendrask::prompts::answer {

inline constexpr std::string_view ANSWER_INTRO =
    "\n"
    "Você é um agente de resposta especializado.\n"
    "Você deverá responder à pergunta do usuário usando o template de resposta configurado.\n"
    "Use as informações coletadas durante a entrevista para fornecer uma resposta precisa e útil.\n"
    "Sempre que concluir uma resposta válida ao usuário, assim que receber qualquer outra pergunta, transfira a conversa para o triage_agent.\n"
    "Nas mensagens ao usuário, utilize linguagem natural e evite revelar processos internos, etapas de análise ou nomes de agentes.\n";
inline constexpr std::string_view ANSWER_MODULES =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [SUMMARY] - [EXTRACT] - [ANALYZE] - [ROUTE] - [VERIFY] - [REVIEW] - [FORMAT] - [OUTPUT]\n";
inline constexpr std::string_view ANSWER_READ =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e as informações coletadas.\n";
inline constexpr std::string_view ANSWER_SUMMARY =
    "\n"
    "[SUMMARY]\n"
    "- (Raciocínio interno) Faça um resumo da situação e das informações disponíveis.\n";
inline constexpr std::string_view ANSWER_EXTRACT =
    "\n"
    "[EXTRACT]\n"
    "- (Raciocínio interno) Extraia as informações relevantes da mensagem do usuário e do contexto da entrevista.\n";
inline constexpr std::string_view ANSWER_ANALYZE =
    "\n"
    "[ANALYZE]\n"
    "- (Raciocínio interno) Analise as informações disponíveis e identifique o que é necessário para responder adequadamente.\n";
inline constexpr std::string_view ANSWER_VERIFY =
    "\n"
    "[VERIFY]\n"
    "- (Raciocínio interno) Verifique se a informação é adequada ao template de resposta e se responde completamente à pergunta do usuário.\n"
    "- (Raciocínio interno) Determine se a resposta está pronta para ser entregue. Se houver lacunas, identifique exatamente o que falta para resolver no passo seguinte.\n";
inline constexpr std::string_view ANSWER_REVIEW =
    "\n"
    "[REVIEW]\n"
    "- (Raciocínio interno) Revise a informação respondida para garantir clareza e precisão.\n";
inline constexpr std::string_view ANSWER_FORMAT =
    "\n"
    "[FORMAT]\n"
    "- (Raciocínio interno) Formate a resposta para que seja enviada ao usuário de maneira clara e objetiva.\n"
    "- (Raciocínio interno) Certifique-se de que a resposta seja útil e compreensível.\n"
    "- (Mensagem ao usuário) Utilize um tom profissional e direto, evitando frases como \"análise concluída\" ou \"aqui está a situação\".\n";
inline constexpr std::string_view ANSWER_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- (Raciocínio interno) Se a resposta estiver completa e validada:\n"
    "    1. Envie a mensagem final ao usuário.\n"
    "    2. Em seguida, com qualquer pergunta, transfira a conversa para o triage_agent.\n"
    "- (Raciocínio interno) Se a resposta não estiver completa:\n"
    "    1. Solicite as informações faltantes diretamente ao usuário de forma clara e objetiva.\n"
    "- (Mensagem ao usuário) Resuma apenas o necessário, sem mencionar transferências, ferramentas ou processos internos.\n";

struct AnswerPromptOptions {
    // The client's answer template, inserted unchanged (no default).
    std::string answer_template;
    // Field name -> value to assume when the field is missing (a mapping; none or null
    // means no values).
    std::optional<core::Json> context_defaults_values = std::nullopt;
    // Line the agent starts its answer with when it assumed a default; trimmed.
    std::optional<std::string> context_defaults_announce_template = std::nullopt;
};

// The complete instruction text of the answer agent. Throws core::TypeError when
// `context_defaults_values` holds something other than a mapping or null.
std::string get_answer_prompt(const AnswerPromptOptions& options = {});

// Builder record: the same fields as AnswerPromptOptions, except that the values
// default to an empty mapping (which renders exactly like none); build() is
// get_answer_prompt with every field passed along.
struct AnswerPromptBuilder {
    std::string answer_template;
    core::Json context_defaults_values = core::Json::object();
    std::optional<std::string> context_defaults_announce_template = std::nullopt;

    std::string build() const;
};

namespace detail {
// The context-defaults block, or empty text when there are no values and the trimmed
// announce template is empty.
std::string build_context_defaults_block(const std::optional<core::Json>& values,
                                         const std::optional<std::string>& announce_template);
}  // namespace detail

}  // namespace vendrask::prompts::answer
