// The shared state of one multi-agent run.
//
// One MultiAgentState lives for one run (a parallel network creates a new one per run)
// and is shared by every one-shot agent call of that run: each successful call records
// its result in `agent_calls` under the agent's name (a later call under the same name
// replaces the entry). `parent_call_id` identifies the call the run belongs to when the
// host traces calls; it is handed unchanged to every span the run's calls open, and
// stays none when nobody sets it.
//
// Calls of one run share the state on one thread (the host's event loop); it has no lock.
#pragma once

#include "core/json.hpp"
#include "core/typed.hpp"
#include "vendrask/multiagent/named_map.hpp"

#include <optional>
#include <string>
#include <variant>

namespace vendrask::multiagent::state {

// What a one-shot agent call returns: the agent's text, or an instance of its declared
// output type.
using AgentResult = std::variant<std::string, core::typed::Instance>;

// The text of a result: the text itself, or the compact JSON text of the instance.
std::string result_text(const AgentResult& result);
// The result as JSON: a string, or the instance's exported object.
core::Json result_json(const AgentResult& result);
// True when the result is an instance of a model type.
inline bool is_instance(const AgentResult& result) {
    return std::holds_alternative<core::typed::Instance>(result);
}

struct MultiAgentState {
    // Agent name -> result of its latest successful call in this run.
    NamedMap<AgentResult> agent_calls;
    // Handed to tracing spans as their parent; none by default.
    std::optional<std::string> parent_call_id;
};

}  // namespace vendrask::multiagent::state
