// Run input and the items a run produces.
//
// The runtime keeps its transcript in the Chat Completions message form:
//     {"role": "user", "content": "..."}
//     {"role": "assistant", "content": "..." or null, "tool_calls": [
//         {"id": "call_1", "type": "function",
//          "function": {"name": "...", "arguments": "<JSON text>"}}]}
//     {"role": "tool", "tool_call_id": "call_1", "content": "<tool output>"}
// A message list given as input may hold any of these (for example the result of an
// earlier run's to_input_list()); system messages in it are kept as they are.
#pragma once

#include "core/json.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vendrask::runtime {

struct Agent;

// The input of a run: a user text, or a message list (JSON array of message objects).
//
// A message list is held once and shared by copies of the Input: a run adopts it as the
// start of its transcript without copying it (it is copied only when someone else still
// holds the Input when the run first adds a message).
class Input {
public:
    Input() : Input(std::string()) {}
    Input(std::string text) : is_text_(true), text_(std::move(text)) {}   // NOLINT: implicit on purpose
    Input(const char* text) : Input(std::string(text)) {}                 // NOLINT
    Input(std::string_view text) : Input(std::string(text)) {}            // NOLINT
    // A message list. A JSON string counts as a text input; anything else but an
    // array of objects each holding a "role" text is refused with UserError when the
    // run starts.
    Input(core::Json items);                                               // NOLINT: implicit on purpose

    bool is_text() const { return is_text_; }
    // The text (empty for a message list).
    const std::string& text() const { return text_; }
    // The message list (null for a text input).
    const core::Json& items() const;
    // The input as a message list: a text becomes [{"role": "user", "content": text}].
    core::Json to_input_list() const;
    // The same list, shared with this input (a new one for a text input). Never changed
    // while anyone else holds it.
    std::shared_ptr<const core::Json> shared_input_list() const;
    // The last user message's content when it is text, or the text input itself;
    // empty when there is none. Handy for guardrails.
    std::string last_user_text() const;

private:
    bool is_text_;
    std::string text_;
    std::shared_ptr<const core::Json> items_;   // null for a text input
};

// One tool call the model asked for.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;   // JSON text as the model wrote it (may be malformed)
};

enum class RunItemType {
    message_output,     // the assistant's text reply
    tool_call,          // a call of a function tool
    tool_call_output,   // the text a function tool gave back (or its error text)
    handoff_call,       // a call of a transfer_to_<name> tool
    handoff_output,     // the handoff's result: the conversation moved to target_agent
};

// An item made during a run, in order. Its Chat Completions form is not copied into the
// item: RunResult::raw_item(item) reads it from the run's transcript (the assistant
// message for message_output, one "tool_calls" entry of that message for tool_call and
// handoff_call, the tool message for the two output kinds).
struct RunItem {
    RunItemType type;
    std::shared_ptr<Agent> agent;          // the agent that was current
    std::size_t message = 0;               // index of its message in RunResult::transcript
    std::size_t tool_call = 0;             // tool_call, handoff_call: index in its "tool_calls"
    std::string output;                    // tool or handoff output text; message text
    std::shared_ptr<Agent> source_agent;   // handoff_output only
    std::shared_ptr<Agent> target_agent;   // handoff_output only
};

}  // namespace vendrask::runtime
