// The "call_agent" tool: lets an agent of a network call other agents of the same network
// in one-shot mode (invoke_agent, vendrask/multiagent/invoke.hpp) and use their answers.
//
//     auto tool = build_call_agent_tool(network, "answer");   // network: shared_ptr<N>
//     network->answer->tools.push_back(tool);
//
// The tool is `call_agent(agent, request, context?)`:
//   - `agent`: the key of the agent to call; `request`: what it should do or answer;
//     `context`: optional extra data (JSON text or plain text) passed along.
//   - Whom the caller may call comes from its metadata record (the network's
//     agent_metadata under the caller's key): the agents in `can_call`, or, when
//     `can_call` is empty, every other agent of the network. Never itself, and never an
//     agent that holds a call_agent tool of its own ("call_agent" in its builtin_tools),
//     so calls are one level deep and can never loop.
//   - The called agent receives one user message with the JSON payload
//       {"caller": <caller key>, "request": ..., "context": ...}
//     ("context" only when given and not blank: its JSON value when it parses, else the
//     text) and runs once through invoke_agent, with a new MultiAgentState, the default
//     turn limit (utils::hopcap) and the calling turn's run configuration (its model or
//     provider override; not its hooks). Its final output as text is the tool's result:
//     an agent with a structured output type gives its JSON text. invoke_agent looks its
//     output schema up by the agent's name, and the standard network's registry is keyed
//     by role keys, so a standard network's agents are not checked against a schema here.
//   - A refused or impossible call (unknown key, not allowed, network gone) answers the
//     model with a Portuguese text saying why, listing the agents it may call (a refusal
//     is also logged at WARNING by "vendrask.multiagent.tools"); errors of
//     the called run go back to the model as the runtime's tool-error text, except the
//     two the runtime lets through (agents/tool.hpp): cancellation, and the called
//     agent's input guardrail tripwire, which ends the caller's run as its own would.
// The tool holds the network weakly: it never keeps a network (and so its agents) alive.
//
// N needs: `std::shared_ptr<runtime::Agent> agent_for(std::string_view key) const` and an
// `agent_metadata` member convertible to shared_ptr<const AgentMetadataRegistry>.
#pragma once

#include "agents/agent.hpp"
#include "agents/tool.hpp"
#include "vendrask/multiagent/metadata.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::multiagent::tools {

inline constexpr std::string_view CALL_AGENT_TOOL_NAME = "call_agent";

// What the tool needs of a network, as callables (they answer null once the network is gone).
struct CallAgentTarget {
    std::function<std::shared_ptr<runtime::Agent>(std::string_view key)> agent_for;
    std::function<std::shared_ptr<const metadata::AgentMetadataRegistry>()> agent_metadata;
};

// The keys of the agents the caller may call right now, in order: its can_call list, or,
// when that is empty, the twelve role keys of the sequential network followed by the
// registry's other keys; keeping only agents the network has, other than the caller and
// without a call_agent tool of their own.
std::vector<std::string> callable_agents(const CallAgentTarget& target, std::string_view caller);

// Builds the tool for `caller_key` over a network reached through `target`.
std::shared_ptr<runtime::FunctionTool> make_call_agent_tool(CallAgentTarget target, std::string caller_key);

template <class N>
std::shared_ptr<runtime::FunctionTool> build_call_agent_tool(const std::shared_ptr<N>& network, std::string key) {
    std::weak_ptr<N> weak = network;
    CallAgentTarget target{
        .agent_for = [weak](std::string_view k) -> std::shared_ptr<runtime::Agent> {
            auto n = weak.lock();
            return n ? n->agent_for(k) : nullptr;
        },
        .agent_metadata = [weak]() -> std::shared_ptr<const metadata::AgentMetadataRegistry> {
            auto n = weak.lock();
            if (!n) return nullptr;
            return n->agent_metadata;
        },
    };
    return make_call_agent_tool(std::move(target), std::move(key));
}

}  // namespace vendrask::multiagent::tools
