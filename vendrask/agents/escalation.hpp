// The escalation agent: hands the conversation over to a human attendant.
//
// Its tool `registrar_escalacao` records the hand-over durably and gives the protocol
// number the prompt tells the agent to pass on:
//   - one JSON object per line is appended to the escalations file (created with mode
//     0600 since it holds contact data; opened for append, one write of the whole line,
//     fsync; the folder is fsynced when the file is new; a torn last line left by a crash
//     is closed first, so it never swallows the new record):
//       {"protocolo": "ESC-20250101-A1B2C3", "criado_em": "2025-01-01T10:00:00-03:00",
//        "tenant_id": ..., "user_id": ..., "session_id": ..., "nome": ..., "contato": ...,
//        "motivo": ..., "urgencia": "normal" | "alta" | "urgente"}
//     The protocol is "ESC-", the local date (%Y%m%d), "-" and six upper-case hex digits;
//     one already in the file is drawn again.
//   - when a team address is set, the team is notified by e-mail (through the feedback
//     e-mail module's SMTP settings). A failed e-mail never undoes the record. The SMTP
//     exchange runs on the library's worker pool (core/blocking.hpp): the conversation
//     awaits it while the event loop serves the others.
//   - the tool answers in Portuguese and says truthfully whether the record was saved
//     and whether the team was notified; a record that could not be saved gives no
//     protocol number.
// The urgency is the one the model passes, else "urgente" / "alta" when the reason holds
// one of the configured urgent / high priority keywords (case-insensitive), else "normal".
#pragma once

#include "core/json.hpp"
#include "vendrask/agents/factory.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::agents::escalation {

using EscalationAgent = runtime::Agent;

inline constexpr std::string_view ESCALATION_HANDOFF_DESCRIPTION =
    "Agente de escalação que transfere a conversa para atendimento humano quando o usuário "
    "pede ou quando o sistema não consegue resolver.";

inline constexpr std::string_view REGISTRAR_ESCALACAO_DOC =
    "Registra a transferência da conversa para atendimento humano e devolve o número do protocolo.\n\n"
    "    Args:\n"
    "        motivo: Motivo resumido da escalação.\n"
    "        nome: Nome do usuário, se informado.\n"
    "        contato: Telefone ou email para contato, se informado.\n"
    "        urgencia: Nível de urgência: normal, alta ou urgente.\n";

// Default file name of the escalations file in the client's folder.
inline constexpr std::string_view DEFAULT_ESCALATIONS_FILE = "escalations.jsonl";

struct EscalationAgentOptions {
    std::string escalation_triggers;   // ready trigger section (empty: the default triggers)
    std::string escalation_channels;   // ready channel text (empty: no channel section)
    std::optional<core::Json> business_hours;            // mapping or text, shown to the agent
    std::optional<core::Json> priority_keywords_urgent;  // list of texts
    std::optional<core::Json> priority_keywords_high;    // list of texts
    std::optional<factory::ToolList> tools;
    std::optional<factory::GuardrailList> guardrails;
    std::string yaml_instructions;     // non-empty: appended after "\n\n"
    std::string style_instructions;
    bool single_reply = false;
    runtime::ModelRef model;
    std::optional<factory::AgentList> handoffs;
    std::string name = "Escalation Agent";
    std::optional<std::string> custom_instructions;   // non-empty: replaces the prompt
    // The escalations file. None: DEFAULT_ESCALATIONS_FILE in the folder of the template
    // manager's default client, fixed when the agent is built.
    std::optional<std::filesystem::path> storage_path;
    // Team address. None: the feedback e-mail module's team address (FEEDBACK_EMAIL_DESTINO);
    // empty text: no e-mail.
    std::optional<std::string> notify_email;
};

// Instructions: custom_instructions when non-empty, else get_escalation_prompt with the
// triggers and channels, then the business-hours and priority blocks when given; then
// the YAML instructions. Tools: the caller's tools, then registrar_escalacao. Throws
// core::TypeError when a priority keyword list is not a list of texts.
std::shared_ptr<EscalationAgent> create_escalation_agent(EscalationAgentOptions options = {});

// The registrar_escalacao tool on its own, writing to `storage_path`.
struct EscalationToolOptions {
    std::filesystem::path storage_path;
    // Team address. None: the feedback e-mail module's team address, read at each call;
    // empty text: no e-mail.
    std::optional<std::string> notify_email;
    std::vector<std::string> urgent_keywords;
    std::vector<std::string> high_keywords;
};
std::shared_ptr<runtime::FunctionTool> make_registrar_escalacao_tool(EscalationToolOptions options);

// Every record of an escalations file, in order (lines that are not JSON objects are
// skipped with a WARNING). Missing file: empty list.
std::vector<core::Json> read_escalations(const std::filesystem::path& storage_path);

}  // namespace vendrask::agents::escalation
