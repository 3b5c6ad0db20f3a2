// The feedback agent's tools.
//
//   criar_ticket              registers a ticket for the conversation's tenant (taken from
//                             the run context, models::ContextNote; none means the default
//                             tenant) and returns its protocol number to the model
//   enviar_email_confirmacao  sends the customer the confirmation e-mail of a ticket and,
//                             when FEEDBACK_EMAIL_DESTINO is set, the support team the
//                             notification e-mail
//
// Tool texts are Portuguese. Results tell the model truthfully what happened: a ticket
// whose save did not reach the disk, or an e-mail that was not sent, is reported as such.
// Invalid input (unknown ticket type or priority, an e-mail address that fails the
// address check, an empty description) comes back as a message the model can act on.
//
// Both tools do their waiting on the library's worker pool (core/blocking.hpp) and await
// it, so a busy tickets file or a slow SMTP server holds up only its own conversation:
//   - criar_ticket draws the protocol number and stores the ticket there, the store
//     waiting (up to its lock_timeout) for another process's lock on the tickets file.
//     Past that wait the tool reports that no ticket was created, naming the file. The
//     number it reports is the ticket's final one (checked against the file).
//   - enviar_email_confirmacao sends there. No message is started once the conversation
//     is cancelled; a confirmation already under way finishes in the background and is
//     recorded in the ticket's history all the same ("email_confirmacao": "enviado" or
//     "falhou"), and the team notification after it is then left out.
//
// Threads: the tools may run in several conversations at once, on any threads; they
//   reach the ticket store only through its locked operations.
#pragma once

#include "agents/tool.hpp"
#include "core/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::agents::feedback::tools {

struct FeedbackToolsOptions {
    // Prefix of the protocol numbers the tools draw.
    std::string protocol_prefix = "TKT";
    // Brand settings for the e-mail bodies ("brand_color", "brand_name", "sla_message"),
    // kept by the tools; none: the ticket store's shared settings at send time.
    std::optional<core::Json> email_config;
    // Ticket types criar_ticket accepts; none or empty: the seven standard types.
    std::optional<std::vector<std::string>> allowed_ticket_types;
};

// A new list holding criar_ticket then enviar_email_confirmacao. Reads the SMTP settings
// (so an SMTP_PORT that is not an integer fails here, with core::ValueError).
std::vector<std::shared_ptr<runtime::Tool>> make_feedback_tools(const FeedbackToolsOptions& options = {});

}  // namespace vendrask::agents::feedback::tools
