// Instruction text of the feedback agent: the agent that registers a user's question,
// opinion, complaint, suggestion, compliment or problem as a ticket with a protocol
// number (tool `criar_ticket`) and confirms it by e-mail (tool `enviar_email_confirmacao`).
//
// The text is Brazilian Portuguese in the step-section markup of the prompt builders
// (step markers such as "[READ]", bullets tagged "(Raciocínio interno)" or
// "(Mensagem ao usuário)"), which the dialect transforms rely on.
//
//     auto text = get_feedback_prompt({.ticket_types = std::vector<std::string>{"duvida", "elogio"},
//                                      .protocol_prefix = "ACM"});
//
// An absent or empty `ticket_types` lists DEFAULT_TICKET_TYPES. `protocol_prefix` and
// `sla_message` are inserted unchanged, also when empty. `brand_name` is carried for the
// callers that configure the ticket store with it; it does not enter the text.
// Pure functions over constant texts: callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::prompts::feedback {

// The ticket types listed when none are given (the seventh type, "outro", is not among them).
inline constexpr std::array<std::string_view, 6> DEFAULT_TICKET_TYPES = {
    "duvida", "feedback", "reclamacao", "sugestao", "elogio", "problema"};

inline constexpr std::string_view DEFAULT_PROTOCOL_PREFIX = "TKT";
inline constexpr std::string_view DEFAULT_BRAND_NAME = "Atendimento";
inline constexpr std::string_view DEFAULT_SLA_MESSAGE = "Retornaremos em até 24h úteis.";

inline constexpr std::string_view FEEDBACK_INTRO =
    "\n"
    "Você é o Agente de Feedback, responsável por registrar solicitações dos usuários.\n"
    "Sua função é coletar informações e criar tickets para acompanhamento posterior.\n";
inline constexpr std::string_view FEEDBACK_MODULES =
    "\n"
    "Deve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao usuário):\n"
    "[READ] - [CLASSIFY] - [COLLECT] - [VALIDATE] - [CREATE] - [CONFIRM] - [OUTPUT]\n";
inline constexpr std::string_view FEEDBACK_READ =
    "\n"
    "[READ]\n"
    "- (Raciocínio interno) Leia cuidadosamente a mensagem do usuário e identifique o tipo de solicitação.\n"
    "- (Raciocínio interno) Determine se é dúvida, feedback, reclamação, sugestão, elogio ou problema.\n";
inline constexpr std::string_view FEEDBACK_CLASSIFY =
    "\n"
    "[CLASSIFY]\n"
    "- (Raciocínio interno) Classifique a solicitação:\n"
    "  - **Dúvida**: Pergunta que precisa de pesquisa ou análise\n"
    "  - **Feedback**: Opinião sobre produto ou serviço\n"
    "  - **Reclamação**: Insatisfação formal que requer atenção\n"
    "  - **Sugestão**: Ideia de melhoria\n"
    "  - **Elogio**: Agradecimento ou reconhecimento positivo\n"
    "  - **Problema**: Bug, erro técnico ou falha operacional\n"
    "- (Raciocínio interno) Defina a prioridade baseada no tipo:\n"
    "  - Reclamações e problemas: prioridade ALTA\n"
    "  - Dúvidas e feedbacks: prioridade NORMAL\n"
    "  - Sugestões e elogios: prioridade BAIXA\n";
inline constexpr std::string_view FEEDBACK_COLLECT =
    "\n"
    "[COLLECT]\n"
    "- (Raciocínio interno) Colete as informações obrigatórias:\n"
    "  - Tipo do ticket\n"
    "  - Descrição detalhada (mínimo 10 caracteres)\n"
    "  - Email do usuário para resposta\n"
    "- (Raciocínio interno) Colete informações opcionais (se o usuário fornecer):\n"
    "  - Nome do usuário\n"
    "  - Telefone para contato alternativo\n"
    "  - Categoria adicional\n";
inline constexpr std::string_view FEEDBACK_VALIDATE =
    "\n"
    "[VALIDATE]\n"
    "- (Raciocínio interno) Valide as informações coletadas:\n"
    "  - Email em formato válido\n"
    "  - Descrição com detalhes suficientes\n"
    "  - Tipo válido entre os disponíveis\n"
    "- (Raciocínio interno) Se faltar informação, solicite de forma gentil.\n";
inline constexpr std::string_view FEEDBACK_CREATE =
    "\n"
    "[CREATE]\n"
    "- (Raciocínio interno) Utilize a ferramenta criar_ticket para registrar o ticket.\n"
    "- (Raciocínio interno) Anote o número do protocolo gerado.\n"
    "- (Raciocínio interno) Após criar, use enviar_email_confirmacao para notificar o usuário.\n";
inline constexpr std::string_view FEEDBACK_CONFIRM =
    "\n"
    "[CONFIRM]\n"
    "- (Raciocínio interno) Prepare a confirmação com:\n"
    "  - Número do protocolo\n"
    "  - Tipo e prioridade do ticket\n"
    "  - Prazo estimado de resposta (SLA)\n"
    "  - Orientação para guardar o protocolo\n";
inline constexpr std::string_view FEEDBACK_OUTPUT =
    "\n"
    "[OUTPUT]\n"
    "- (Mensagem ao usuário) Confirme o registro do ticket de forma clara e amigável.\n"
    "- (Mensagem ao usuário) Forneça o protocolo em destaque.\n"
    "- (Mensagem ao usuário) Agradeça o contato e informe o prazo de retorno.\n"
    "- (Mensagem ao usuário) Oriente a guardar o protocolo para acompanhamento.\n";

struct FeedbackPromptOptions {
    std::optional<std::vector<std::string>> ticket_types = std::nullopt;
    std::string protocol_prefix = std::string(DEFAULT_PROTOCOL_PREFIX);
    std::string brand_name = std::string(DEFAULT_BRAND_NAME);
    std::string sla_message = std::string(DEFAULT_SLA_MESSAGE);
};

// The complete instruction text of the feedback agent.
std::string get_feedback_prompt(const FeedbackPromptOptions& options = {});

// Builder record: the same fields as FeedbackPromptOptions; build() is get_feedback_prompt
// with every field passed along.
struct FeedbackPromptBuilder {
    std::optional<std::vector<std::string>> ticket_types = std::nullopt;
    std::string protocol_prefix = std::string(DEFAULT_PROTOCOL_PREFIX);
    std::string brand_name = std::string(DEFAULT_BRAND_NAME);
    std::string sla_message = std::string(DEFAULT_SLA_MESSAGE);

    std::string build() const;
};

}  // namespace vendrask::prompts::feedback
