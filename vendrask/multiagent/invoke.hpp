// One-shot agent calls: run one agent in isolation on a JSON payload.
//
//     auto state = std::make_shared<state::MultiAgentState>();
//     InvokeOptions options{.parent_state = state, .network = *network};
//     core::Json payload = {{"messages", messages}};
//     state::AgentResult r = co_await invoke_agent(agent, std::move(payload), std::move(options));
//
// (Values named first: GCC 12 mishandles braced temporaries inside a co_await expression.)
//
// The agent gets exactly one user message whose content is the payload as compact,
// pure-ASCII JSON text (core::dumps: keys in the payload's order, ", " and ": "
// separators, \uXXXX escapes in lower-case hex). Nothing else of any conversation is
// sent; no history is read or written.
//
// The agent's record is looked up in the network's metadata registry by the agent's own
// `name` (an agent without a name consults nothing). When the record declares an
// `output_schema`, the path is resolved with metadata::resolve_output_schema (its errors
// propagate before anything runs), the agent is cloned with that output type, and its
// final output must validate against it: a first failure is logged (WARNING) and the
// agent runs once more on the same message; a second failure raises
// AgentOutputSchemaError. Without a schema the result is the final output's text.
// Every successful result is recorded in `parent_state->agent_calls[name]`.
//
// Errors of a run (model, provider, turn limit, guardrail) propagate at once, with no
// further run and no log line. Cancellation propagates.
//
// Tracing: when a travik client is registered (vendrask/tracing/travik.hpp) and it opens
// spans, each run is wrapped in a span named "invoke_agent:<name>" under
// `parent_state->parent_call_id`. A span that cannot be set up or entered gives one
// DEBUG line and an untraced run; with no client (or a client without spans) runs are
// untraced and nothing is logged.
//
// Logger: "vendrask.multiagent.invoke".
#pragma once

#include "agents/agent.hpp"
#include "agents/runner.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/typed.hpp"
#include "vendrask/multiagent/metadata.hpp"
#include "vendrask/multiagent/protocol.hpp"
#include "vendrask/multiagent/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vendrask::multiagent::invoke {

struct AgentOutputSchemaErrorFields {
    std::string agent_name;
    std::string schema_path;
    // The validation error of the last attempt.
    std::exception_ptr last_error;
};

// An agent whose output failed validation against its declared schema on both attempts.
// When raised by invoke_agent its cause is `last_error`.
class AgentOutputSchemaError : public core::Error {
public:
    explicit AgentOutputSchemaError(std::string message, AgentOutputSchemaErrorFields fields = {});
    std::string type_name() const override { return "AgentOutputSchemaError"; }

    std::string agent_name;
    std::string schema_path;
    std::exception_ptr last_error;
};

struct InvokeOptions {
    // The run's shared state; required (null: core::ValueError before anything runs).
    std::shared_ptr<state::MultiAgentState> parent_state;
    // The network whose metadata registry describes the agent (any object with an
    // `agent_metadata` member). A network without a registry: core::LookupError when
    // the agent has a name.
    protocol::AgentMetadataRef network;
    // Turn limit of each run of this call; none: the runtime's own default.
    std::optional<int> hopcap;
    // The calling turn's run configuration (its model or provider override), passed on to
    // each run of this call without its hooks; null (the default): no run configuration.
    std::shared_ptr<const runtime::RunConfig> run_config;
};

// Runs `agent` once (twice when its first output fails its schema) on the payload and
// returns its text or its validated instance. `agent` null: core::ValueError.
boost::asio::awaitable<state::AgentResult> invoke_agent(std::shared_ptr<runtime::Agent> agent, core::Json payload,
                                                        InvokeOptions options);

// The message list an invoked agent receives: [{"role": "user", "content": <JSON text>}].
core::Json _one_shot_messages(const core::Json& payload);

// One runtime run of `agent` on `messages`; carries a turn limit only when `hopcap` is set,
// and a run configuration (without hooks) only when `run_config` is given.
boost::asio::awaitable<runtime::RunResult> _runner_run(std::shared_ptr<runtime::Agent> agent, core::Json messages,
                                                       std::optional<int> hopcap = std::nullopt,
                                                       std::shared_ptr<const runtime::RunConfig> run_config = nullptr);

// The run's final output as an instance of `schema_cls`: the runtime's own validated
// instance when it is of that type, else the output text validated as JSON text, else
// the output value validated as is. Failures are core::typed::ValidationError.
core::typed::Instance _coerce_to_schema(const runtime::RunResult& result, const core::typed::ModelTypePtr& schema_cls);

}  // namespace vendrask::multiagent::invoke
