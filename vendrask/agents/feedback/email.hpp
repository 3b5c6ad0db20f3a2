// E-mail notifications of the feedback tickets: SMTP settings, an address check, the
// sender of one HTML message, and the customer and support-team message bodies.
//
// This module decides neither when a message is sent nor to whom: callers choose the
// recipient, compose the subject, take a body from a generator and call _enviar_email.
//
// Settings are read from the environment once, on first use (a later change of the
// environment needs a new process):
//   SMTP_HOST                mail submission host        default "smtp.example.com" (placeholder)
//   SMTP_PORT                port, decimal integer        default 587; not an integer: ValueError
//   SMTP_USER, SMTP_PASSWORD login                        default "" (both needed to send)
//   SMTP_FROM                sender address               default "no-reply@example.com" (placeholder)
//   FEEDBACK_EMAIL_DESTINO   support team's address, offered to callers; default ""
// A variable that is set, even to empty text, takes its value.
//
// Sending is SMTP submission with STARTTLS required (no unencrypted fallback), the
// server's certificate and host name verified against the system trust store, and a
// password login required. libcurl makes the connection (TCP, greeting, STARTTLS with
// verification, second greeting) and stops there; the capabilities the server announced
// after STARTTLS are read from that exchange, and the login (AUTH PLAIN, else AUTH LOGIN),
// envelope, message and QUIT follow on the same encrypted connection. A server that
// offers no AUTH after STARTTLS gets no envelope and no message. One connection per
// message; QUIT ends every session that reached the encrypted state, whatever happened
// after; a connect time-out and a total time-out bound the whole exchange. Passwords and
// recipient addresses never reach a log line or an error message.
//
// Threads: every function is safe from any thread. The settings are read once, under a
//   lock, and never change afterwards (detail::reload_smtp_settings is for tests that run
//   nothing else at the time). _enviar_email blocks the calling thread for the whole SMTP
//   exchange: from a coroutine, run it through core::run_blocking, never on the event
//   loop.
#pragma once

#include "core/json.hpp"
#include "vendrask/agents/feedback/storage.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::agents::feedback::email {

using storage::Ticket;

inline constexpr std::string_view DEFAULT_SMTP_HOST = "smtp.example.com";
inline constexpr std::string_view DEFAULT_SMTP_FROM = "no-reply@example.com";

struct SmtpSettings {
    std::string SMTP_HOST;
    std::int64_t SMTP_PORT = 587;
    std::string SMTP_USER;
    std::string SMTP_PASSWORD;
    std::string SMTP_FROM;
    std::string FEEDBACK_EMAIL_DESTINO;
    bool SMTP_CONFIGURED = false;   // SMTP_USER and SMTP_PASSWORD both non-empty
};

// The settings, read on the first call; that first read logs at most one WARNING (not
// configured, or no team address). Throws core::ValueError, on every call, when
// SMTP_PORT is not an integer (blanks around the digits are fine).
const SmtpSettings& smtp_settings();

// The support team's address for ticket notifications (smtp_settings().FEEDBACK_EMAIL_DESTINO).
const std::string& FEEDBACK_EMAIL_DESTINO();

// How the sender talks to the server.
struct SmtpTransportOptions {
    std::chrono::milliseconds connect_timeout{10'000};   // TCP, TLS, greeting and login
    std::chrono::milliseconds total_timeout{60'000};     // the whole exchange
    // For tests only: a PEM file of further certificate authorities to trust, added to
    // the system trust store. Verification of certificate and host name stays on.
    std::optional<std::filesystem::path> extra_ca_file;
};
void set_smtp_transport_options(SmtpTransportOptions options);
SmtpTransportOptions smtp_transport_options();

// True when the text is local@domain.tld with an ASCII local part of letters, digits and
// ._%+-, a domain of letters, digits, dots and hyphens, and a final label of two or more
// ASCII letters; a single trailing line break is accepted.
bool _validar_email(std::string_view email);

// Sends one message (multipart/alternative: the text part when given and not empty,
// then the HTML part). Returns true when the server accepted it. Never throws for a
// send failure: it logs "Erro ao enviar email" with the error and returns false. Not
// configured: WARNING and false, no connection. A subject, sender or recipient holding
// a line break is refused before anything is sent.
bool _enviar_email(std::string_view destinatario, std::string_view assunto, std::string_view corpo_html,
                   const std::optional<std::string>& corpo_texto = std::nullopt);

// HTML bodies for a ticket. `email_config` (brand_color, brand_name, sla_message) when
// given, even empty; otherwise the ticket store's shared settings, read at the call.
// Every value taken from the ticket is HTML-escaped.
std::string _gerar_email_confirmacao(const Ticket& ticket, const std::optional<core::Json>& email_config = std::nullopt);
std::string _gerar_email_equipe(const Ticket& ticket, const std::optional<core::Json>& email_config = std::nullopt);

namespace detail {

// Reads the environment again and logs as the first read does (tests).
const SmtpSettings& reload_smtp_settings();

// The message text as sent (CRLF line ends), headers in the order Content-Type,
// MIME-Version, Subject, From, To. Throws core::ValueError when a header value holds a
// line break.
std::string build_message(std::string_view subject, std::string_view from, std::string_view to,
                          std::string_view html, const std::optional<std::string>& text);

// A header value as sent: unchanged when it is short printable ASCII, otherwise MIME
// encoded words (UTF-8, base64), folded. Address headers keep "<address>" readable.
std::string encode_header(std::string_view value, bool address);

// The text with SMTP credentials taken out where they stand: the user information of a
// URL, the arguments of an AUTH command, and the user name, the password and their
// base64 forms where each stands as a word of its own. Never a piece of another word:
// with user "u", "Operation timed out" stays as it is.
std::string redact_credentials(std::string text, std::string_view user, std::string_view password);

// HTML escaping of &, <, >, " and '.
std::string escape_html(std::string_view text);

}  // namespace detail

}  // namespace vendrask::agents::feedback::email
