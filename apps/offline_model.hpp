// The offline model of the example chat host: a small, deterministic stand-in for a
// Portuguese-speaking chat model, served over Chat Completions on 127.0.0.1, so a whole
// conversation runs on a machine with no model key and no network access.
//
//     vendrask::apps::offline::OfflineModelServer model;     // listens on 127.0.0.1
//     vendrask::apps::offline::use_offline_model(model.base_url());
//     // every agent of a network built now talks to the offline model
//
// It plays its part by reading each request the way a real model would:
//   - a structured-output request whose schema asks for `is_in_scope` (the scope check of
//     a guardrail) gets a verdict by a fixed rule: in scope when the message is a greeting,
//     thanks or goodbye, asks for a person, carries an e-mail address or digits, has at
//     most three words, or shares a word stem (its first five letters) with the scope text
//     of the checker's instructions; out of scope otherwise, and whenever it tries to
//     reach the instructions themselves;
//   - the tools offered tell what the asking agent can do: an agent that can register
//     tickets (criar_ticket) registers the user's complaint, suggestion or compliment
//     with the name and e-mail address the user gave, then sends the confirmation e-mail
//     (enviar_email_confirmacao), then answers with the protocol number the tool
//     returned, telling truthfully whether the e-mail went out; an agent that can
//     escalate (registrar_escalacao) records the hand-over to a person once the user gave
//     a phone number or e-mail address, and quotes the protocol; an agent that can search
//     the documents (go_to_rag) searches them with the user's question and answers with
//     the best passage and its source; an agent that can list slots
//     (list_available_slots) looks up the date the user wrote (day/month/year) and, when
//     the user also gave a time and a name, books it (create_appointment);
//   - a reply to a specialist's question (the escalation agent asking for a contact, the
//     scheduling agent asking for a date or a time) goes back to that specialist, as the
//     conversation is still with it: at once when the reply carries what was asked, else
//     when no keyword line points elsewhere; the escalation records the user's request
//     as its reason, not the bare contact details, whichever order they came in;
//   - an agent that can hand the conversation on hands complaints to the feedback agent
//     and goodbyes to the farewell agent, and otherwise follows the keyword lines of its
//     instructions ("- Knowledge Agent: frete, prazo de entrega", as the triage agent's
//     instructions list them, ranked by the "Ordem de prioridade" line): the first agent,
//     in priority order, whose keyword the message holds as whole words gets it, through
//     its transfer tool (at most three hand-offs per user message, so agents never pass
//     the conversation back and forth for ever);
//   - goodbyes are answered with the closing message found in the agent's instructions
//     (the farewell agent's "## Mensagem de encerramento" section) when there is one;
//   - greetings get a greeting, anything else a short question about what the user needs.
// The transcript tells what already happened (which tools ran and what they returned,
// whether a complaint already has a protocol number), so the model keeps no state of its
// own: the same request always gets the same reply.
//
// Not a language model: it recognises a handful of Portuguese phrasings (see the
// patterns in offline_model.cpp). It is meant for demonstrations and end-to-end tests.
#pragma once

#include "core/json.hpp"
#include "testing/fake_openai_server.hpp"

#include <string>

namespace vendrask::apps::offline {

// Model name reported by the offline model and used as the default model while it is on.
inline constexpr const char* OFFLINE_MODEL_NAME = "vendrask-offline";

// The Chat Completions reply (a "chat.completion" object) to one request body.
// A body without a "messages" array gets core::ValueError.
core::Json respond(const core::Json& request_body);

// The server-side handler: POST .../chat/completions with a JSON body gets respond()'s
// reply; anything else gets a 4xx error object.
testing::FakeResponse handle(const testing::FakeRequest& request);

// The offline model served on 127.0.0.1 (port chosen by the system) for as long as the
// object lives.
class OfflineModelServer {
public:
    OfflineModelServer();
    // "http://127.0.0.1:<port>/v1".
    std::string base_url() const { return server_.base_url(); }
    // The underlying server (recorded requests, for tests).
    testing::FakeOpenAIServer& server() { return server_; }

private:
    testing::FakeOpenAIServer server_;
};

// Points the process-wide settings at the offline model: provider "custom" with this
// base URL, a placeholder key (the offline model checks none) and OFFLINE_MODEL_NAME as
// the default model, then drops any cached default client so the next one is built from
// these settings.
void use_offline_model(const std::string& base_url);

}  // namespace vendrask::apps::offline
