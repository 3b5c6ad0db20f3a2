// Runner: runs a conversation from a start agent until an agent gives a final output.
//
//     runtime::RunOptions options{.max_turns = 10, .context = &note};
//     auto result = co_await runtime::Runner::run(triage, "Quero remarcar", std::move(options));
//
// Build option structs in a local variable before the co_await: GCC 12 destroys a
// braced temporary written inside a co_await expression twice.
//     std::string reply = result.final_output_text();
//
// The loop, one model call per turn:
//   1. The current agent's instructions are the system message; the whole transcript
//      (input, then every item of the run so far) follows; the agent's function tools
//      and its handoffs (transfer_to_<name> tools) are offered.
//   2. At the first turn the starting agent's input guardrails run, in order, before
//      the model call; a tripwire raises InputGuardrailTripwireTriggered.
//   3. Function tool calls of the reply run in order; each output (or error text)
//      joins the transcript as a tool message right after the assistant message.
//   4. A handoff call (the first one, when several) makes its agent current.
//   5. A reply with no tool call ends the run: its text is the final output, or, when
//      the agent has an output type, the validated value (as JSON) when the text
//      validates against it and the raw text otherwise, so the caller can validate
//      and retry itself.
//   More than `max_turns` model calls raise MaxTurnsExceeded("Max turns (N) exceeded").
//   6. A final reply the provider did not finish normally: finish_reason "length" (or
//      "content_filter" with part of the text) is delivered with RunResult::truncated
//      set; a refusal (no content, a refusal text) is delivered with
//      RunResult::refused set; "content_filter" with nothing to show raises
//      ContentFilterError, so the host can answer the user itself.
//
// Threads: a run holds no process-wide state of its own; runs on different threads may
//   share agents, tools and models as long as nobody changes them meanwhile (see
//   agent.hpp). Each agent's tool and handoff definitions are built once and shared
//   by every run until the agent changes. A run reads an agent's tools, handoffs and
//   output type the first time the agent takes a turn and keeps them for its later
//   turns (change agents between runs); instructions are read for every model call.
//
// The model for a turn: RunConfig::model when set, else the agent's model; a name
// goes through RunConfig::model_provider (default: an OpenAIProvider over the default
// client), none uses the default model name.
#pragma once

#include "agents/agent.hpp"
#include "agents/guardrail.hpp"
#include "agents/hooks.hpp"
#include "agents/items.hpp"
#include "agents/model.hpp"
#include "agents/run_context.hpp"
#include "core/json.hpp"
#include "core/typed.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::runtime {

inline constexpr int DEFAULT_MAX_TURNS = 10;

// Settings for a whole run.
struct RunConfig {
    // Model for every agent of the run, overriding the agents' own.
    ModelRef model;
    // Resolves model names; null means the default OpenAIProvider.
    std::shared_ptr<ModelProvider> model_provider;
    // Settings laid over each agent's own settings.
    std::optional<ModelSettings> model_settings;
    // Kept for hosts that record runs; the runtime uploads no traces.
    bool tracing_disabled = false;
    std::string workflow_name = "Agent workflow";
    // Hooks of the run, used when RunOptions::hooks is null (lets callers that only pass
    // a RunConfig, such as a network's run, observe the run).
    std::shared_ptr<RunHooks> hooks;
};

// The configuration of a run started from inside another run (a guardrail's checker, a
// called agent): the outer run's model, provider and settings, without its hooks, which
// observe the outer run's own agents. None when the outer run was given none.
inline std::optional<RunConfig> nested_run_config(const RunConfig* outer) {
    if (!outer) return std::nullopt;
    RunConfig nested = *outer;
    nested.hooks = nullptr;
    return nested;
}

struct RunOptions {
    int max_turns = DEFAULT_MAX_TURNS;
    std::optional<RunConfig> run_config;
    // The caller's context object, handed to callbacks through RunContextWrapper
    // (pass a pointer or shared_ptr when tools should change the caller's object).
    std::any context;
    std::shared_ptr<RunHooks> hooks;
};

struct RunResult {
    // The run's input as given. It is not kept beside the transcript: a text is the
    // transcript's first message, a message list its first input_length messages.
    Input input() const;
    bool input_is_text = false;
    std::size_t input_length = 0;
    std::vector<RunItem> new_items;                // what the run produced, in order
    std::vector<ModelResponse> raw_responses;      // every model reply, in order
    // Text output: a JSON string. Structured output: the validated value (object)
    // when it validated, otherwise the raw text as a JSON string.
    core::Json final_output;
    // True when final_output is a value validated against the last agent's output type.
    bool final_output_validated = false;
    // The validated value itself (set exactly when final_output_validated).
    std::optional<core::typed::Instance> final_output_instance;
    std::shared_ptr<Agent> last_agent;
    // The final reply was cut off by the provider (finish_reason "length", or a content
    // filter that left part of the text): final_output holds what arrived. Logged as a
    // WARNING naming the agent.
    bool truncated = false;
    // The provider refused to answer (no content, a refusal text): final_output holds
    // the refusal text, meant for the user. Logged at INFO naming the agent.
    bool refused = false;
    std::vector<InputGuardrailResult> input_guardrail_results;
    Usage usage;                                   // summed over every model call
    std::shared_ptr<RunContextWrapper> context_wrapper;

    // The final output as text: the text itself, or the compact JSON text of a
    // structured value (non-ASCII kept).
    std::string final_output_text() const;
    // The input as a message list followed by every message the run added
    // (assistant messages with their tool calls, tool messages): ready to be the
    // input of the next turn.
    core::Json to_input_list() const;
    std::optional<std::string> last_response_id() const;
    // An item's Chat Completions form, read from the transcript (see RunItem).
    const core::Json& raw_item(const RunItem& item) const;

    // The whole conversation in Chat Completions form: the input as a message list,
    // then every message the run added. to_input_list() returns a copy of it.
    core::Json transcript = core::Json::array();
};

class Runner {
public:
    // Runs the conversation. Errors: UserError (no start agent, malformed input),
    // MaxTurnsExceeded, InputGuardrailTripwireTriggered, ModelBehaviorError (its kind
    // ContentFilterError for a withheld final reply), the
    // model client's errors, errors thrown by instructions functions, guardrails and
    // hooks. Cancellation propagates.
    static boost::asio::awaitable<RunResult> run(std::shared_ptr<Agent> starting_agent, Input input,
                                                 RunOptions options = {});
};

}  // namespace vendrask::runtime
