/*
 * Assembles four agent instruction texts from constant Portuguese fragments and client text. Each
 * public builder first settles its optional parts, taking a fallback or leaving a block out when
 * the client text is empty, then passes the sections to sections::join in the order its step chain
 * announces. The helpers intro and chain open all four texts the same way. No state is kept
 * between calls. The wording also links the agents: triage passes to flow, flow to interview, and
 * both of these can hand the conversation back to triage.
 */
#include "vendrask/prompts.hpp"

#include "vendrask/prompts/sections.hpp"

namespace vendrask::prompts {

namespace {

// Added to all four introductions through intro, so a change of wording here reaches every prompt
// in this group. It has no leading line break because it continues the introduction's paragraph.
constexpr std::string_view NO_EXPOSE =
    "Ao se comunicar com o usuário, use linguagem natural e nunca mencione agentes internos, "
    "transferências ou etapas de análise.\n";

// Ends with a line break so that the step chain stands alone on the line below it.
constexpr std::string_view STEPS_HEAD =
    "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; "
    "não exponha nada ao usuário):\n";

// Shared by the four prompts. Each chain names [READ] first, so this section has to stay directly
// after the chain in every join list.
constexpr std::string_view READ =
    "\n[READ]\n- (Raciocínio interno) Leia com atenção a última mensagem do usuário e o histórico da conversa.\n";

// ---- triage ---------------------------------------------------------------------

constexpr std::string_view TRIAGE_INTRO_HEAD =
    "\nVocê é o agente de triagem do atendimento.\n"
    "Seu papel é entender o que o usuário precisa e encaminhar a conversa para o agente especializado "
    "mais adequado.\n"
    "Você não resolve a solicitação: identifica a intenção e transfere a conversa sem demora.\n";

// The names and their order must match the bracketed headings that get_triage_prompt joins.
// Nothing checks this, so adding a step means changing the chain, the section text and the join
// list together. The same holds for the other three chains.
constexpr std::string_view TRIAGE_CHAIN = "[READ] - [INTENT] - [ROUTING] - [CLARIFY] - [OUTPUT]\n";

constexpr std::string_view TRIAGE_INTENT =
    "\n[INTENT]\n"
    "- (Raciocínio interno) Identifique a intenção principal do usuário: dúvida, pedido de informação, "
    "confirmação de uma hipótese, agendamento, reclamação ou sugestão, pedido de atendimento humano ou "
    "despedida.\n"
    "- (Raciocínio interno) Se a mensagem trouxer mais de um pedido, trate primeiro o mais urgente.\n";

constexpr std::string_view TRIAGE_ROUTING_HEAD =
    "\n[ROUTING]\n"
    "- (Raciocínio interno) Escolha o agente cuja descrição melhor corresponde à intenção identificada e "
    "transfira a conversa para ele.\n";

// The heading comes last because the client's keywords are appended straight after it. The bullet
// above settles conflicts: a keyword match outranks an agent's description.
constexpr std::string_view TRIAGE_ROUTING_KEYWORDS =
    "- (Raciocínio interno) Use as palavras-chave abaixo para decidir o destino; elas têm prioridade sobre "
    "a descrição geral dos agentes.\n"
    "\n## Palavras-chave de encaminhamento\n";

// Replaces both the keyword rule and its heading, so that an unconfigured client does not get a
// heading with nothing under it.
constexpr std::string_view TRIAGE_ROUTING_NO_KEYWORDS =
    "- (Raciocínio interno) Nenhuma palavra-chave de encaminhamento foi configurada; decida pela descrição "
    "de cada agente.\n";

// Covers an unclear intention in two ways: a transfer to the flow agent, or one short question
// when there is no such agent. The builder does not know which agents exist, so the text states
// both.
constexpr std::string_view TRIAGE_CLARIFY =
    "\n[CLARIFY]\n"
    "- (Raciocínio interno) Se a intenção não estiver clara e nenhum agente corresponder, transfira para o "
    "agente de fluxo, que apresenta os tópicos disponíveis.\n"
    "- (Mensagem ao usuário) Se não houver agente de fluxo, faça uma única pergunta curta para entender o "
    "que o usuário precisa.\n";

constexpr std::string_view TRIAGE_OUTPUT =
    "\n[OUTPUT]\n"
    "- (Raciocínio interno) Transfira a conversa assim que o destino estiver definido, sem responder ao "
    "mérito do pedido.\n"
    "- (Mensagem ao usuário) Quando precisar falar com o usuário, seja breve e cordial, sem mencionar "
    "transferências, agentes ou processos internos.\n";

// ---- flow -------------------------------------------------------------------------

constexpr std::string_view FLOW_INTRO_HEAD =
    "\nVocê é o agente de fluxo do atendimento.\n"
    "Você entra em ação quando a intenção do usuário não está clara: apresenta os tópicos disponíveis, "
    "ajuda o usuário a escolher um deles e encaminha a conversa para o agente de entrevista.\n";

constexpr std::string_view FLOW_CHAIN = "[READ] - [TOPICS] - [IDENTIFY] - [PRESENT] - [OUTPUT]\n";

constexpr std::string_view FLOW_TOPICS_HEAD =
    "\n[TOPICS]\n- (Raciocínio interno) Os tópicos disponíveis são os seguintes:\n\n## Tópicos disponíveis\n";

// Has no closing line break because get_flow_prompt adds one after the topics, whether they come
// from the client or from here.
constexpr std::string_view FLOW_DEFAULT_TOPICS =
    "Nenhum tópico foi configurado. Pergunte ao usuário, de forma aberta, em que ele precisa de ajuda.";

constexpr std::string_view FLOW_IDENTIFY_HEAD =
    "\n[IDENTIFY]\n- (Raciocínio interno) Compare a mensagem do usuário com os tópicos disponíveis.\n";

// Optional, with no fallback sentence: without keywords the [IDENTIFY] step still works by
// comparing the message with the topics.
constexpr std::string_view FLOW_IDENTIFY_KEYWORDS =
    "- (Raciocínio interno) Use também as palavras-chave de cada tópico:\n\n## Palavras-chave dos tópicos\n";

constexpr std::string_view FLOW_PRESENT =
    "\n[PRESENT]\n"
    "- (Mensagem ao usuário) Se nenhum tópico corresponder com segurança, apresente os tópicos disponíveis "
    "em uma lista curta e pergunte qual deles atende ao usuário.\n";

// The name triage_agent is plain text here, in INTERVIEW_OUTPUT and in the answer agent's
// constants, so renaming that agent means editing each of them.
constexpr std::string_view FLOW_OUTPUT =
    "\n[OUTPUT]\n"
    "- (Raciocínio interno) Assim que o tópico estiver identificado, transfira a conversa para o agente de "
    "entrevista.\n"
    "- (Raciocínio interno) Se o pedido não corresponder a nenhum tópico, devolva a conversa ao "
    "triage_agent.\n"
    "- (Mensagem ao usuário) Não mencione transferências, agentes ou processos internos.\n";

// ---- interview ------------------------------------------------------------------

constexpr std::string_view INTERVIEW_INTRO_HEAD =
    "\nVocê é um agente de entrevista.\n"
    "Seu papel é coletar do usuário, por meio de perguntas estruturadas, as informações necessárias sobre "
    "o tópico identificado.\n"
    "Faça uma pergunta de cada vez e aguarde a resposta antes de seguir.\n";

constexpr std::string_view INTERVIEW_CHAIN = "[READ] - [TOPIC] - [QUESTIONS] - [COLLECT] - [REVIEW] - [OUTPUT]\n";

constexpr std::string_view INTERVIEW_TOPIC_HEAD =
    "\n[TOPIC]\n- (Raciocínio interno) Identifique o tópico da entrevista a partir da conversa.\n";

// Appended to INTERVIEW_TOPIC_HEAD, so it carries no bracketed heading; one here would open the
// [TOPIC] step twice.
constexpr std::string_view INTERVIEW_TOPIC_TEMPLATE =
    "- (Raciocínio interno) Use as informações de encaminhamento abaixo para confirmar o tópico:\n"
    "\n## Informações de encaminhamento\n";

constexpr std::string_view INTERVIEW_QUESTIONS_CONFIGURED =
    "\n[QUESTIONS]\n"
    "- (Raciocínio interno) Use as perguntas abaixo, na ordem em que aparecem, pulando as que o usuário já "
    "respondeu:\n"
    "\n## Perguntas da entrevista\n";

// A complete alternative to INTERVIEW_QUESTIONS_CONFIGURED. Each variant opens with its own
// [QUESTIONS] line, so exactly one of them must be used.
constexpr std::string_view INTERVIEW_QUESTIONS_DEFAULT =
    "\n[QUESTIONS]\n"
    "- (Raciocínio interno) Nenhuma pergunta foi configurada: formule perguntas objetivas que levantem o "
    "contexto, o problema e o resultado esperado pelo usuário.\n";

constexpr std::string_view INTERVIEW_COLLECT =
    "\n[COLLECT]\n"
    "- (Mensagem ao usuário) Faça uma pergunta por vez, de forma clara e objetiva.\n"
    "- (Raciocínio interno) Registre cada resposta e não repita perguntas já respondidas.\n";

constexpr std::string_view INTERVIEW_REVIEW =
    "\n[REVIEW]\n"
    "- (Raciocínio interno) Verifique se todas as informações necessárias foram coletadas; se faltar algo, "
    "volte à etapa de coleta.\n";

constexpr std::string_view INTERVIEW_OUTPUT =
    "\n[OUTPUT]\n"
    "- (Raciocínio interno) Com a entrevista completa, transfira a conversa para o agente de resposta, "
    "levando as informações coletadas.\n"
    "- (Raciocínio interno) Se o usuário mudar de assunto, devolva a conversa ao triage_agent.\n"
    "- (Mensagem ao usuário) Não mencione transferências, agentes ou processos internos.\n";

// ---- farewell -------------------------------------------------------------------

constexpr std::string_view FAREWELL_INTRO_HEAD =
    "\nVocê é o agente de despedida do atendimento.\n"
    "Você entra em ação quando o usuário sinaliza que a conversa terminou (agradecimento final, despedida "
    "ou encerramento).\n"
    "Sua única tarefa é enviar uma mensagem curta e cordial de encerramento. Você não realiza outras "
    "ações.\n";

constexpr std::string_view FAREWELL_CHAIN = "[READ] - [CLOSING] - [OUTPUT]\n";

// Presents the message as a basis to adapt, so the configured closing text may reach the user
// reworded but with the same meaning.
constexpr std::string_view FAREWELL_CLOSING_HEAD =
    "\n[CLOSING]\n"
    "- (Raciocínio interno) Use como base a mensagem de encerramento abaixo, adaptando-a ao tom da "
    "conversa sem mudar o seu sentido:\n"
    "\n## Mensagem de encerramento\n";

constexpr std::string_view FAREWELL_OUTPUT =
    "\n[OUTPUT]\n"
    "- (Mensagem ao usuário) Envie uma única mensagem curta de despedida.\n"
    "- (Raciocínio interno) Não faça perguntas, não ofereça novos serviços e não transfira a conversa.\n";

// Each head ends with a line break, which puts NO_EXPOSE on a line of its own.
std::string intro(std::string_view head) {
    return sections::cat({head, NO_EXPOSE});
}

std::string chain(std::string_view steps) {
    return sections::cat({STEPS_HEAD, steps});
}

}  // namespace

// Only the [ROUTING] section depends on the argument. With "vendas" it holds the general rule, the
// priority rule, the heading and then the line "vendas"; with empty text it holds the general rule
// and the no-keywords notice.
std::string get_triage_prompt(std::string_view keywords_text) {
    std::string routing = sections::cat({TRIAGE_ROUTING_HEAD});
    // Tests for zero length only: text made of blanks counts as configured and lands under the
    // heading as it is.
    if (keywords_text.empty()) {
        routing += TRIAGE_ROUTING_NO_KEYWORDS;
    } else {
        routing += sections::cat({TRIAGE_ROUTING_KEYWORDS, keywords_text, "\n"});
    }
    return sections::join({intro(TRIAGE_INTRO_HEAD), chain(TRIAGE_CHAIN), std::string(READ),
                                  std::string(TRIAGE_INTENT), routing, std::string(TRIAGE_CLARIFY),
                                  std::string(TRIAGE_OUTPUT)});
}

std::string get_flow_prompt(const FlowPromptOptions& options) {
    // A view of either the constant or the caller's string. It stays valid because options
    // outlives the call's use of it.
    std::string_view topics = options.flow_template.empty() ? FLOW_DEFAULT_TOPICS : options.flow_template;
    std::string identify(FLOW_IDENTIFY_HEAD);
    if (!options.flow_keywords.empty()) {
        identify += sections::cat({FLOW_IDENTIFY_KEYWORDS, options.flow_keywords, "\n"});
    }
    return sections::join({intro(FLOW_INTRO_HEAD), chain(FLOW_CHAIN), std::string(READ),
                                  sections::cat({FLOW_TOPICS_HEAD, topics, "\n"}), identify,
                                  std::string(FLOW_PRESENT), std::string(FLOW_OUTPUT)});
}

// The two client texts are independent and are treated differently when empty: a missing template
// just shortens [TOPIC], while missing questions switch [QUESTIONS] to an instruction to devise
// them.
std::string get_interview_prompt(const InterviewPromptOptions& options) {
    std::string topic(INTERVIEW_TOPIC_HEAD);
    if (!options.interview_template.empty()) {
        topic += sections::cat({INTERVIEW_TOPIC_TEMPLATE, options.interview_template, "\n"});
    }
    std::string questions = options.interview_questions.empty()
                                ? std::string(INTERVIEW_QUESTIONS_DEFAULT)
                                : sections::cat({INTERVIEW_QUESTIONS_CONFIGURED, options.interview_questions, "\n"});
    return sections::join({intro(INTERVIEW_INTRO_HEAD), chain(INTERVIEW_CHAIN), std::string(READ), topic,
                                  questions, std::string(INTERVIEW_COLLECT), std::string(INTERVIEW_REVIEW),
                                  std::string(INTERVIEW_OUTPUT)});
}

std::string get_farewell_prompt(const FarewellPromptOptions& options) {
    // Both an unset and an empty message select the default. The explicit string_view gives the
    // two branches one type and avoids copying the custom message.
    std::string_view message = (options.custom_message && !options.custom_message->empty())
                                   ? std::string_view(*options.custom_message)
                                   : DEFAULT_FAREWELL_MESSAGE;
    return sections::join({intro(FAREWELL_INTRO_HEAD), chain(FAREWELL_CHAIN), std::string(READ),
                                  sections::cat({FAREWELL_CLOSING_HEAD, message, "\n"}),
                                  std::string(FAREWELL_OUTPUT)});
}

}  // namespace vendrask::prompts
