#include "agents/runner.hpp"

#include "agents/errors.hpp"
#include "agents/handoff.hpp"
#include "agents/openai_provider.hpp"
#include "agents/tool.hpp"
#include "core/logging.hpp"


#include <algorithm>
#include <string>
#include <utility>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {

namespace asio = boost::asio;

namespace {

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.runtime");
    return log;
}

const char* const MULTIPLE_HANDOFFS_TEXT = "Multiple handoffs detected, ignoring this one.";

void check_input(const Input& input) {
    if (input.is_text()) return;
    const auto& items = input.items();
    if (!items.is_array()) throw UserError("Run input must be a text or a JSON array of messages");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (!item.is_object() || !item.contains("role") || !item["role"].is_string()) {
            throw UserError("Run input message " + std::to_string(i) + " is not an object with a \"role\" text");
        }
    }
}

std::shared_ptr<Model> resolve_model(const Agent& agent, const RunConfig& config) {
    const ModelRef* ref = &agent.model;
    if (!std::holds_alternative<std::monostate>(config.model)) ref = &config.model;
    if (const auto* model = std::get_if<std::shared_ptr<Model>>(ref); model && *model) return *model;
    std::shared_ptr<ModelProvider> provider = config.model_provider;
    if (!provider) provider = std::make_shared<OpenAIProvider>();
    std::optional<std::string> name;
    if (const auto* text = std::get_if<std::string>(ref); text && !text->empty()) name = *text;
    auto model = provider->get_model(name);
    if (!model) throw UserError("The model provider gave no model for agent '" + agent.name + "'");
    return model;
}

// Runs the starting agent's guardrails one after another, in list order; the first
// tripwire stops the run with InputGuardrailTripwireTriggered.
asio::awaitable<std::vector<InputGuardrailResult>> run_guardrails(const Agent& agent, RunContextWrapper& context,
                                                                  const Input& input) {
    std::vector<InputGuardrailResult> results;
    results.reserve(agent.input_guardrails.size());
    for (const auto& guardrail : agent.input_guardrails) {
        if (!guardrail.guardrail_function) {
            throw UserError("Input guardrail " + guardrail.get_name() + " of agent '" + agent.name +
                            "' has no function");
        }
        GuardrailFunctionOutput output = co_await guardrail.guardrail_function(context, agent, input);
        InputGuardrailResult result{.guardrail = guardrail, .output = std::move(output)};
        if (result.output.tripwire_triggered) {
            logger().debug("Input guardrail %s of agent %s triggered its tripwire", guardrail.get_name(),
                           agent.name);
            throw InputGuardrailTripwireTriggered(std::move(result));
        }
        results.push_back(std::move(result));
    }
    co_return results;
}

std::shared_ptr<Tool> find_tool(const Agent& agent, const std::string& name) {
    for (const auto& tool : agent.tools) {
        if (tool && tool->name == name) return tool;
    }
    return nullptr;
}

// A final reply the provider did not finish normally. Withheld with nothing to show:
// ContentFilterError. Cut off (length, or a filter that left part of the text): kept,
// marked truncated, WARNING. Refused (no content, a refusal text): the refusal is the
// answer, marked refused, INFO. Texts are never logged.
void check_final_reply(const Agent& agent, const ModelResponse& response, RunResult& result) {
    const bool has_content = response.content && !response.content->empty();
    const std::string* reason = response.finish_reason ? &*response.finish_reason : nullptr;
    if (reason && *reason == "content_filter" && !has_content && !response.refusal) {
        logger().warning("The reply of agent %r was withheld by the provider (finish_reason %r); the turn has no answer",
                         agent.name, *reason);
        throw ContentFilterError(agent.name, *reason);
    }
    if (!response.content && response.refusal) {
        result.refused = true;
        logger().info("The provider refused the reply of agent %r; its refusal text is the final output", agent.name);
    }
    if (reason && (*reason == "length" || *reason == "content_filter")) {
        result.truncated = true;
        logger().warning("The reply of agent %r was cut off by the provider (finish_reason %r); it is delivered "
                         "marked as truncated",
                         agent.name, *reason);
    }
}

core::Json tool_message(const std::string& call_id, const std::string& content) {
    return core::JsonObject(3).add("role", "tool").add("tool_call_id", call_id).add("content", content).done();
}

}  // namespace

std::string RunResult::final_output_text() const {
    if (final_output.is_string()) return final_output.get<std::string>();
    if (final_output.is_null()) return {};
    return core::dumps(final_output, {.ensure_ascii = false});
}

core::Json RunResult::to_input_list() const { return transcript; }

std::optional<std::string> RunResult::last_response_id() const {
    if (raw_responses.empty()) return std::nullopt;
    return raw_responses.back().response_id;
}

asio::awaitable<RunResult> Runner::run(std::shared_ptr<Agent> starting_agent, Input input, RunOptions options) {
    if (!starting_agent) throw UserError("Runner::run needs a start agent");
    check_input(input);

    auto context = std::make_shared<RunContextWrapper>();
    context->context = std::move(options.context);
    const RunConfig config = options.run_config ? std::move(*options.run_config) : RunConfig{};
    if (options.run_config) context->run_config = std::make_shared<const RunConfig>(config);
    const auto hooks = options.hooks ? std::move(options.hooks) : config.hooks;
    const int max_turns = options.max_turns;

    RunResult result;
    result.context_wrapper = context;
    // The transcript is shared with each request rather than copied into it. A model or
    // hook may keep a request: the transcript is then copied before it next changes, so
    // what they kept stays as it was.
    auto shared_transcript = std::make_shared<core::Json>(input.to_input_list());
    auto transcript_for_change = [&shared_transcript]() -> core::Json& {
        if (shared_transcript.use_count() > 1) shared_transcript = std::make_shared<core::Json>(*shared_transcript);
        return *shared_transcript;
    };
    result.input = std::move(input);

    std::shared_ptr<Agent> current = starting_agent;
    bool agent_started = false;
    int turn = 0;

    while (true) {
        ++turn;
        if (turn > max_turns) {
            logger().debug("Run stopped: agent %s reached the turn limit %d", current->name, max_turns);
            throw MaxTurnsExceeded("Max turns (" + std::to_string(max_turns) + ") exceeded");
        }
        if (!agent_started) {
            agent_started = true;
            if (hooks) co_await hooks->on_agent_start(*context, *current);
        }
        logger().debug("Running agent %s (turn %d)", current->name, turn);

        // The request: instructions, transcript, tools, handoffs, output type. The tool
        // and handoff definitions and the response format come built from the agent's
        // cache; the request shares the transcript.
        ModelRequest request;
        std::string system_prompt = current->get_system_prompt(*context);
        if (!system_prompt.empty()) request.system_instructions = std::move(system_prompt);
        request.input = SharedJson(std::shared_ptr<const core::Json>(shared_transcript));
        request.model_settings =
            config.model_settings ? current->model_settings.resolve(*config.model_settings) : current->model_settings;
        request.tools = current->tools;
        const std::shared_ptr<const AgentDefinitions> definitions = current->definitions();
        // Handoff targets as they were when the request was made (agent lists may change
        // meanwhile); definitions->handoffs[i] leads to targets[i].
        const std::vector<std::shared_ptr<Agent>> targets = current->handoffs;
        const std::vector<Handoff>& handoffs = definitions->handoffs;
        const std::size_t handoff_count = std::min(handoffs.size(), targets.size());
        request.handoffs = handoffs;
        for (std::size_t i = 0; i < handoff_count; ++i) request.handoffs[i].agent = targets[i];
        request.output_type = current->output_type;
        request.prepared = definitions->prepared;

        auto model = resolve_model(*current, config);
        if (turn == 1 && !starting_agent->input_guardrails.empty()) {
            result.input_guardrail_results = co_await run_guardrails(*starting_agent, *context, result.input);
        }
        if (hooks) co_await hooks->on_llm_start(*context, *current, request);
        ModelResponse response = co_await model->get_response(std::move(request));
        context->usage.add(response.usage);
        if (hooks) co_await hooks->on_llm_end(*context, *current, response);

        // Give every tool call an id, so tool messages can answer it.
        for (std::size_t i = 0; i < response.tool_calls.size(); ++i) {
            if (response.tool_calls[i].id.empty()) {
                response.tool_calls[i].id = "call_" + std::to_string(turn) + "_" + std::to_string(i);
            }
        }
        core::Json& appended = transcript_for_change().emplace_back(assistant_message(response));
        if (response.content && !response.content->empty()) {
            result.new_items.push_back(RunItem{.type = RunItemType::message_output,
                                               .agent = current,
                                               .raw_item = appended,
                                               .output = *response.content});
        }

        // A reply without tool calls ends the run.
        if (response.tool_calls.empty()) {
            check_final_reply(*current, response, result);
            std::string text = response.content.value_or(response.refusal.value_or(std::string()));
            if (current->output_type) {
                const bool strict = core::typed::strict_schema_possible(*current->output_type);
                try {
                    auto instance = current->output_type->validate_json(text, {.null_as_default = strict});
                    result.final_output = instance.to_json();
                    result.final_output_validated = true;
                    result.final_output_instance.emplace(std::move(instance));
                } catch (const core::typed::ValidationError& e) {
                    logger().debug("Final output of agent %s does not validate against %s (%d errors); "
                                   "returning the raw text",
                                   current->name, current->output_type->name(), e.error_count());
                    result.final_output = std::move(text);
                }
            } else {
                result.final_output = std::move(text);
            }
            if (hooks) co_await hooks->on_agent_end(*context, *current, result.final_output);
            result.transcript = std::move(transcript_for_change());
            result.raw_responses.push_back(std::move(response));
            result.last_agent = std::move(current);
            result.usage = context->usage;
            logger().debug("Run finished with agent %s after %d turns (%d tokens)", result.last_agent->name, turn,
                           context->usage.total_tokens);
            co_return result;
        }

        // Check every call first: a call of an unknown tool is a model fault.
        struct Planned {
            const ToolCall* call;
            std::shared_ptr<Tool> tool;
            std::size_t handoff;   // index into handoffs, or npos
        };
        constexpr std::size_t npos = static_cast<std::size_t>(-1);
        std::vector<Planned> plan;
        plan.reserve(response.tool_calls.size());
        for (const auto& call : response.tool_calls) {
            std::size_t h = npos;
            for (std::size_t i = 0; i < handoff_count; ++i) {
                if (handoffs[i].tool_name == call.name) {
                    h = i;
                    break;
                }
            }
            std::shared_ptr<Tool> tool = h != npos ? nullptr : find_tool(*current, call.name);
            if (h == npos && !tool) {
                throw ModelBehaviorError("Tool " + call.name + " not found in agent " + current->name);
            }
            plan.push_back(Planned{&call, std::move(tool), h});
        }

        // Run the calls in order; the first handoff wins.
        std::size_t taken = npos;
        for (const auto& step : plan) {
            const ToolCall& call = *step.call;
            std::string output;
            if (step.handoff != npos) {
                result.new_items.push_back(
                    RunItem{.type = RunItemType::handoff_call, .agent = current, .raw_item = tool_call_entry(call)});
                const bool first = taken == npos;
                if (first) {
                    taken = step.handoff;
                    output = definitions->transfer_messages[taken];
                } else {
                    output = MULTIPLE_HANDOFFS_TEXT;
                }
                core::Json message = tool_message(call.id, output);
                result.new_items.push_back(RunItem{.type = RunItemType::handoff_output,
                                                   .agent = current,
                                                   .raw_item = message,
                                                   .output = std::move(output),
                                                   .source_agent = current,
                                                   .target_agent = first ? targets[taken] : nullptr});
                transcript_for_change().push_back(std::move(message));
                continue;
            }
            result.new_items.push_back(
                RunItem{.type = RunItemType::tool_call, .agent = current, .raw_item = tool_call_entry(call)});
            logger().debug("Agent %s calls tool %s", current->name, call.name);
            if (hooks) co_await hooks->on_tool_start(*context, *current, *step.tool);
            output = co_await step.tool->invoke(*context, call.arguments);
            if (hooks) co_await hooks->on_tool_end(*context, *current, *step.tool, output);
            core::Json message = tool_message(call.id, output);
            result.new_items.push_back(RunItem{.type = RunItemType::tool_call_output,
                                               .agent = current,
                                               .raw_item = message,
                                               .output = std::move(output)});
            transcript_for_change().push_back(std::move(message));
        }

        std::shared_ptr<Agent> next = taken != npos ? targets[taken] : nullptr;
        plan.clear();
        result.raw_responses.push_back(std::move(response));
        if (next) {
            logger().debug("Handoff from %s to %s", current->name, next->name);
            if (hooks) co_await hooks->on_handoff(*context, *current, *next);
            current = std::move(next);
            agent_started = false;
        }
    }
}

}  // namespace vendrask::runtime
