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
// criar_ticket saves inline (short local file work). enviar_email_confirmacao sends its
// e-mails on the library's worker pool (core/blocking.hpp) and awaits them, so a slow or
// silent SMTP server holds up only its own conversation; if the run is cancelled while
// a message is on its way, the send finishes in the background and the ticket's history
// is not updated.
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
