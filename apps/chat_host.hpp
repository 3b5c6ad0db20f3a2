// The example chat host: one client's standard network and a conversation with it.
//
//     vendrask::apps::chat::ChatSession session({.templates_root = "examples/templates",
//                                                .client = "aurora"});
//     auto turn = co_await session.send("Olá!");
//     // turn.agent == "Triage Agent", turn.reply == "...", session.history() grows by two
//
// A session builds the client's standard network once (create_standard_network with the
// templates root, the client and, when given, the tickets file) and keeps the
// conversation: each turn runs the network on the history plus the new user message;
// the user message and the reply then join the history. The network reports only the
// reply text, so the session hands the runtime a run-hooks object for each turn and
// learns from it which agent gave the final answer (and which agents the conversation
// passed through); it also stores that agent's name in the network's `last_agent_name`.
//
// run_conversation() drives a session from a stream of lines (a script file or standard
// input) and prints the exchange; the vendrask-chat program is a thin shell around it.
#pragma once

#include "core/json.hpp"
#include "vendrask/network.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::apps::chat {

inline constexpr std::string_view DEFAULT_TEMPLATES_ROOT = "examples/templates";
inline constexpr std::string_view DEFAULT_CLIENT = "aurora";

struct ChatOptions {
    std::filesystem::path templates_root = std::filesystem::path(DEFAULT_TEMPLATES_ROOT);
    std::string client = std::string(DEFAULT_CLIENT);
    // The tickets file; none: the network's default ("tickets.json" in the client folder).
    std::optional<std::filesystem::path> tickets_file;
    // The escalations file the escalation agent writes; none: the network's default
    // ("escalations.jsonl" in the client folder).
    std::optional<std::filesystem::path> escalations_file;
    // Build the scheduling agent; none: when the client folder has scheduling_config.yaml.
    std::optional<bool> include_scheduling;
};

// Something that happened during a turn, in order: a hand-off from one agent to
// another, or a function tool call with the arguments the model wrote.
struct TurnStep {
    enum class Kind { handoff, tool_call };
    Kind kind = Kind::tool_call;
    std::string agent;       // the agent that handed off or called the tool
    std::string target;      // handoff: the agent handed to; tool_call: the tool's name
    std::string arguments;   // tool_call: the arguments as JSON text (empty for a handoff)
};

// One conversation turn.
struct Turn {
    std::string user;
    std::string reply;
    // Display name of the agent that gave the final answer (empty when the run ended
    // without one, e.g. a guardrail stopped it).
    std::string agent;
    // The agents the turn went through, in order: the starting agent, then every
    // agent handed to.
    std::vector<std::string> path;
    // The reply was cut off by the provider (its last model call ended with finish_reason
    // "length" or "content_filter"): run_conversation prints a marker after it.
    bool truncated = false;
    // Hand-offs and tool calls, in the order they happened.
    std::vector<TurnStep> steps;
};

class ChatSession {
public:
    // Builds the client's network. Errors: core::FileNotFoundError when the client folder
    // does not exist; the network factory's errors unchanged.
    explicit ChatSession(ChatOptions options);

    // Runs one turn on the history plus `user_message`. On success both messages join
    // the history; when the run fails the error reaches the caller and the history is
    // left as it was.
    boost::asio::awaitable<Turn> send(std::string user_message);

    // The conversation so far: {"role": "user" | "assistant", "content": text} objects.
    const core::Json& history() const { return history_; }
    // The tickets file the network's ticket store writes.
    const std::filesystem::path& tickets_file() const { return tickets_file_; }
    // The escalations file given in the options (empty when the network's default is used).
    const std::filesystem::path& escalations_file() const { return escalations_file_; }
    const std::filesystem::path& client_folder() const { return client_folder_; }
    const std::shared_ptr<network::AgentNetwork>& network() const { return network_; }

private:
    ChatOptions options_;
    std::filesystem::path client_folder_;
    std::filesystem::path tickets_file_;
    std::filesystem::path escalations_file_;
    std::shared_ptr<network::AgentNetwork> network_;
    core::Json history_ = core::Json::array();
};

// The user message a line carries: the line without its line-break characters and
// surrounding blanks, bytes that are not UTF-8 replaced by U+FFFD; none for a blank line
// and a line whose first non-blank character is '#'.
std::optional<std::string> message_from_line(std::string_view line);

struct ConversationOptions {
    // Print "> <message>" before each turn (off when the user types at a terminal and
    // sees the line already).
    bool echo_user = true;
    // Text printed before reading each line (e.g. "> " at a terminal); empty: none.
    std::string prompt;
    // Print each turn's hand-offs and tool calls (with their arguments) before its reply.
    bool verbose = false;
};

struct ConversationSummary {
    std::size_t turns = 0;     // turns that produced a reply
    std::size_t failed = 0;    // turns that ended in an error
};

// Reads `in` line by line until its end and runs every message as a turn on its own
// event loop. Prints the user line (when echo_user) and "[<agent>] <reply>" to `out`,
// both through display_text()
// (followed by " [resposta incompleta]" when the reply was cut off; with `verbose`, the
// turn's describe_step lines come first);
// a turn stopped by an input guardrail prints "[Guardrail] ..." and is left out of the
// history; any other failing turn prints "error: <kind>: <message>" to `err` and the
// conversation goes on with the next line.
// The --verbose line of one step: "  -> handoff: A -> B" or "  -> A: tool {args}";
// arguments longer than 300 bytes are cut (at a character boundary) and end with "...";
// line breaks in them become blanks and other control characters are shown as
// display_text() shows them.
std::string describe_step(const TurnStep& step);

// Text from a model or a script as the host prints it to a terminal: control characters
// that would act on the terminal rather than show are written as escapes, so a reply
// holding a NUL, an escape sequence or a direction override prints as visible text.
//   - kept as they are: line breaks ("\n", and "\r" right before one), tabs, and every
//     other character that shows (a backslash too, so a reply's own "\x00" text and an
//     escaped NUL look alike: this is a display, not an encoding);
//   - C0 controls, DEL and C1 controls: \xNN ("\0" -> "\x00", ESC -> "\x1b", a lone
//     carriage return -> "\x0d");
//   - line and paragraph separators and the direction marks, embeddings, overrides and
//     isolates (U+061C, U+200E, U+200F, U+2028-U+202E, U+2066-U+2069) and U+FEFF:
//     \uNNNN (joiners such as U+200D stay, emoji sequences need them);
//   - a byte that is not UTF-8: \xNN.
std::string display_text(std::string_view text);

// The per-attempt time-out of model calls given on the command line: a positive finite
// number of seconds (decimal, e.g. "30" or "2.5"); none for anything else.
std::optional<double> parse_timeout(std::string_view text);

// Registers with the agent runtime a default client built from the provider settings
// (as vendrask/utils/provhub.hpp describes) whose attempts time out after `seconds`,
// so every agent whose model is a name uses it. Agents with a provider of their own
// (provider_config.yaml's agent_providers) keep their client. Missing credentials:
// core::RuntimeError, as get_async_client().
void use_model_timeout(double seconds);

ConversationSummary run_conversation(ChatSession& session, std::istream& in, std::ostream& out, std::ostream& err,
                                     const ConversationOptions& options = {});

}  // namespace vendrask::apps::chat
