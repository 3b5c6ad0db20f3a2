// Handoffs: how an agent passes the conversation to another agent.
//
// Each agent in Agent::handoffs is offered to the model as a tool without
// parameters:
//   name         "transfer_to_" + the agent's name with every character other than
//                an ASCII letter, digit or "_" replaced by "_", lower-cased
//                ("Billing Agent" -> "transfer_to_billing_agent")
//   description  "Handoff to the <name> agent to handle the request. <handoff_description>"
//                (the agent's name as given; the description empty when none)
// When the model calls it, the tool's output is {"assistant": "<agent name>"} and the
// run continues under that agent with the whole transcript. When one reply calls
// several handoffs, the first one wins and the others get the output
// "Multiple handoffs detected, ignoring this one.".
#pragma once

#include "core/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vendrask::runtime {

struct Agent;

struct Handoff {
    std::string tool_name;
    std::string tool_description;
    // {"type": "object", "additionalProperties": false, "properties": {}, "required": []};
    // shared and never changed, so that copies of a handoff stay cheap.
    std::shared_ptr<const core::Json> input_json_schema;
    std::string agent_name;
    std::shared_ptr<Agent> agent;
    bool strict_json_schema = true;

    // {"type": "function", "function": {"name", "description", "parameters", "strict": true}}
    core::Json chat_completions_definition() const;
    // The tool output for a taken handoff: {"assistant": "<agent name>"} as JSON text.
    std::string transfer_message() const;
};

// The handoff to this agent.
Handoff handoff(const std::shared_ptr<Agent>& agent);

// "transfer_to_" + the transformed name (see above).
std::string default_handoff_tool_name(std::string_view agent_name);
// "Handoff to the <name> agent to handle the request. <handoff_description>"
std::string default_handoff_tool_description(const Agent& agent);

}  // namespace vendrask::runtime
