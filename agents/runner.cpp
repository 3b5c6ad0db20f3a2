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

const std::shared_ptr<const RunConfig>& default_run_config() {
    static const auto config = std::make_shared<const RunConfig>();
    return config;
}

// One run: its settings, its state, and one function per step of a turn. Held on the
// heap by Runner::run, so the coroutine frames of the run stay small.
class Run {
public:
    // Takes the arguments as they are; start() checks them.
    Run(std::shared_ptr<Agent> starting_agent, Input input, RunOptions options);

    static asio::awaitable<RunResult> start(std::unique_ptr<Run> run);

private:
    asio::awaitable<void> execute();

    struct Planned {
        std::size_t call;      // index into the reply's tool calls
        std::shared_ptr<Tool> tool;
        std::size_t handoff;   // index into the handoffs, or npos
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    void begin_turn();
    ModelRequest make_request();
    void record_reply(ModelResponse& response);
    void set_final_output(const ModelResponse& response);
    void finish(ModelResponse response);
    void plan_tool_calls(const ModelResponse& response);
    asio::awaitable<void> run_tool_calls(const ModelResponse& response);
    std::size_t add_tool_message(const std::string& call_id, const std::string& output);
    core::Json& transcript_for_change();

    std::shared_ptr<Agent> starting_agent_;
    // The input, kept until the starting agent's guardrails have seen it; its message
    // list is the start of the transcript.
    std::optional<Input> input_;
    // The run's configuration, shared with the context (guardrails and called agents
    // run with it) rather than copied; runs given none share one default.
    std::shared_ptr<const RunConfig> config_;
    std::shared_ptr<RunHooks> hooks_;
    int max_turns_;
    std::shared_ptr<RunContextWrapper> context_;
    RunResult result_;
    // Shared with each request rather than copied into it. A model or hook may keep a
    // request: the transcript is then copied before it next changes, so what they kept
    // stays as it was.
    std::shared_ptr<const core::Json> transcript_;

    // What a request carries for an agent besides its instructions and the transcript:
    // its definitions, its handoff targets as they were read (definitions->handoffs[i]
    // leads to targets[i]), and its tool and handoff lists shared by its requests. The
    // output type is the definitions' own (definitions->prepared->output_type): the one
    // the response format was built from is the one the final reply is validated against.
    struct AgentParts {
        const Agent* agent = nullptr;
        std::shared_ptr<const AgentDefinitions> definitions;
        std::vector<std::shared_ptr<Agent>> targets;
        std::size_t handoff_count = 0;
        SharedList<std::shared_ptr<Tool>> tools;
        SharedList<Handoff> handoffs;
    };
    // The parts of the current agent: read the first time the agent takes a turn in this
    // run and kept for the run, so a change to the agent during the run (by a tool, say)
    // shows in its next run, never half in this one.
    const AgentParts& parts_of(const Agent& agent);

    std::shared_ptr<Agent> current_;
    bool agent_started_ = false;
    int turn_ = 0;
    // Every agent that took a turn so far; parts_ is the current turn's.
    std::vector<std::unique_ptr<AgentParts>> agent_parts_;
    const AgentParts* parts_ = nullptr;
    // Of the current turn: the planned tool calls and the agent a handoff leads to.
    std::vector<Planned> plan_;
    std::shared_ptr<Agent> next_;
};

Run::Run(std::shared_ptr<Agent> starting_agent, Input input, RunOptions options)
    : starting_agent_(std::move(starting_agent)),
      config_(options.run_config ? std::make_shared<const RunConfig>(std::move(*options.run_config))
                                 : default_run_config()),
      hooks_(options.hooks ? std::move(options.hooks) : config_->hooks),
      max_turns_(options.max_turns),
      context_(std::make_shared<RunContextWrapper>()),
      current_(starting_agent_) {
    context_->context = std::move(options.context);
    // Guardrails and called agents make their model calls with the turn's configuration.
    if (options.run_config) context_->run_config = config_;
    result_.context_wrapper = context_;
    // Room for a few turns, so that a short run grows neither list.
    result_.raw_responses.reserve(4);
    result_.new_items.reserve(8);
    result_.input_is_text = input.is_text();
    transcript_ = input.shared_input_list();
    result_.input_length = transcript_->is_array() ? transcript_->size() : 0;
    input_.emplace(std::move(input));
}

core::Json& Run::transcript_for_change() {
    // Every transcript is made by make_shared<core::Json>: once nobody else holds it,
    // it may be changed in place.
    if (transcript_.use_count() > 1) transcript_ = std::make_shared<core::Json>(*transcript_);
    return const_cast<core::Json&>(*transcript_);
}

asio::awaitable<RunResult> Run::start(std::unique_ptr<Run> run) {
    if (!run->starting_agent_) throw UserError("Runner::run needs a start agent");
    check_input(*run->input_);
    co_await run->execute();
    co_return std::move(run->result_);
}

asio::awaitable<void> Run::execute() {
    while (true) {
        begin_turn();
        if (!agent_started_) {
            agent_started_ = true;
            if (hooks_) co_await hooks_->on_agent_start(*context_, *current_);
        }
        ModelRequest request = make_request();
        auto model = resolve_model(*current_, *config_);
        if (input_) {
            if (!starting_agent_->input_guardrails.empty()) {
                result_.input_guardrail_results = co_await run_guardrails(*starting_agent_, *context_, *input_);
            }
            input_.reset();
        }
        if (hooks_) co_await hooks_->on_llm_start(*context_, *current_, request);
        ModelResponse response = co_await model->get_response(std::move(request));
        context_->usage.add(response.usage);
        if (hooks_) co_await hooks_->on_llm_end(*context_, *current_, response);
        record_reply(response);

        // A reply without tool calls ends the run.
        if (response.tool_calls.empty()) {
            set_final_output(response);
            if (hooks_) co_await hooks_->on_agent_end(*context_, *current_, result_.final_output);
            finish(std::move(response));
            co_return;
        }
        plan_tool_calls(response);
        co_await run_tool_calls(response);
        result_.raw_responses.push_back(std::move(response));
        if (next_) {
            logger().debug("Handoff from %s to %s", current_->name, next_->name);
            if (hooks_) co_await hooks_->on_handoff(*context_, *current_, *next_);
            current_ = std::move(next_);
            agent_started_ = false;
        }
    }
}

void Run::begin_turn() {
    ++turn_;
    if (turn_ > max_turns_) {
        logger().debug("Run stopped: agent %s reached the turn limit %d", current_->name, max_turns_);
        throw MaxTurnsExceeded("Max turns (" + std::to_string(max_turns_) + ") exceeded");
    }
}

// The request: instructions, transcript, tools, handoffs, output type. The tool and
// handoff definitions and the response format come built from the agent's cache; the
// request shares the transcript and the instructions text.
ModelRequest Run::make_request() {
    logger().debug("Running agent %s (turn %d)", current_->name, turn_);
    const Agent& agent = *current_;
    parts_ = &parts_of(agent);
    ModelRequest request;
    request.system_instructions = agent.shared_system_prompt(*context_);
    request.input = SharedJson(transcript_);
    request.model_settings =
        config_->model_settings ? agent.model_settings.resolve(*config_->model_settings) : agent.model_settings;
    request.tools = parts_->tools;
    request.handoffs = parts_->handoffs;
    request.prepared = parts_->definitions->prepared;
    request.output_type = request.prepared->output_type;
    return request;
}

const Run::AgentParts& Run::parts_of(const Agent& agent) {
    for (const auto& parts : agent_parts_) {
        if (parts->agent == &agent) return *parts;
    }
    auto parts = std::make_unique<AgentParts>();
    parts->agent = &agent;
    parts->definitions = agent.definitions();
    parts->targets = agent.handoffs;
    parts->handoff_count = std::min(parts->definitions->handoffs.size(), parts->targets.size());
    parts->tools = SharedList<std::shared_ptr<Tool>>(agent.tools);
    std::vector<Handoff> handoffs = parts->definitions->handoffs;
    for (std::size_t i = 0; i < parts->handoff_count; ++i) handoffs[i].agent = parts->targets[i];
    parts->handoffs = SharedList<Handoff>(std::move(handoffs));
    agent_parts_.push_back(std::move(parts));
    return *agent_parts_.back();
}

// Gives every tool call an id (so tool messages can answer it) and adds the assistant
// message to the transcript; a text reply is also an item.
void Run::record_reply(ModelResponse& response) {
    for (std::size_t i = 0; i < response.tool_calls.size(); ++i) {
        if (response.tool_calls[i].id.empty()) {
            response.tool_calls[i].id = "call_" + std::to_string(turn_) + "_" + std::to_string(i);
        }
    }
    core::Json& transcript = transcript_for_change();
    transcript.push_back(assistant_message(response));
    if (response.content && !response.content->empty()) {
        result_.new_items.push_back(RunItem{.type = RunItemType::message_output,
                                            .agent = current_,
                                            .message = transcript.size() - 1,
                                            .output = *response.content});
    }
}

// The final output: the text, or the value validated against the agent's output type.
void Run::set_final_output(const ModelResponse& response) {
    check_final_reply(*current_, response, result_);
    std::string text = response.content.value_or(response.refusal.value_or(std::string()));
    const auto& output_type = parts_->definitions->prepared->output_type;
    if (!output_type) {
        result_.final_output = std::move(text);
        return;
    }
    const bool strict = core::typed::strict_schema_possible(*output_type);
    try {
        auto instance = output_type->validate_json(text, {.null_as_default = strict});
        result_.final_output = instance.to_json();
        result_.final_output_validated = true;
        result_.final_output_instance.emplace(std::move(instance));
    } catch (const core::typed::ValidationError& e) {
        logger().debug("Final output of agent %s does not validate against %s (%d errors); returning the raw text",
                       current_->name, output_type->name(), e.error_count());
        result_.final_output = std::move(text);
    }
}

void Run::finish(ModelResponse response) {
    result_.transcript = std::move(transcript_for_change());
    transcript_.reset();
    result_.raw_responses.push_back(std::move(response));
    result_.last_agent = std::move(current_);
    result_.usage = context_->usage;
    logger().debug("Run finished with agent %s after %d turns (%d tokens)", result_.last_agent->name, turn_,
                   context_->usage.total_tokens);
}

// Checks every call before any runs: a call of an unknown tool is a model fault.
void Run::plan_tool_calls(const ModelResponse& response) {
    const std::vector<Handoff>& handoffs = parts_->definitions->handoffs;
    const std::size_t handoff_count = parts_->handoff_count;
    plan_.clear();
    plan_.reserve(response.tool_calls.size());
    for (std::size_t c = 0; c < response.tool_calls.size(); ++c) {
        const ToolCall& call = response.tool_calls[c];
        std::size_t h = npos;
        for (std::size_t i = 0; i < handoff_count; ++i) {
            if (handoffs[i].tool_name == call.name) {
                h = i;
                break;
            }
        }
        std::shared_ptr<Tool> tool = h != npos ? nullptr : find_tool(*current_, call.name);
        if (h == npos && !tool) throw ModelBehaviorError("Tool " + call.name + " not found in agent " + current_->name);
        plan_.push_back(Planned{c, std::move(tool), h});
    }
}

std::size_t Run::add_tool_message(const std::string& call_id, const std::string& output) {
    core::Json& transcript = transcript_for_change();
    transcript.push_back(tool_message(call_id, output));
    return transcript.size() - 1;
}

// Runs the planned calls in order; the first handoff wins and sets next_.
asio::awaitable<void> Run::run_tool_calls(const ModelResponse& response) {
    const std::size_t assistant = transcript_->size() - 1;
    std::size_t taken = npos;
    for (const auto& step : plan_) {
        const ToolCall& call = response.tool_calls[step.call];
        if (step.handoff != npos) {
            result_.new_items.push_back(RunItem{.type = RunItemType::handoff_call,
                                                .agent = current_,
                                                .message = assistant,
                                                .tool_call = step.call});
            const bool first = taken == npos;
            if (first) taken = step.handoff;
            std::string output = first ? parts_->definitions->transfer_messages[taken] : MULTIPLE_HANDOFFS_TEXT;
            const std::size_t message = add_tool_message(call.id, output);
            result_.new_items.push_back(RunItem{.type = RunItemType::handoff_output,
                                                .agent = current_,
                                                .message = message,
                                                .output = std::move(output),
                                                .source_agent = current_,
                                                .target_agent = first ? parts_->targets[taken] : nullptr});
            continue;
        }
        result_.new_items.push_back(RunItem{
            .type = RunItemType::tool_call, .agent = current_, .message = assistant, .tool_call = step.call});
        logger().debug("Agent %s calls tool %s", current_->name, call.name);
        if (hooks_) co_await hooks_->on_tool_start(*context_, *current_, *step.tool);
        std::string output = co_await step.tool->invoke(*context_, call.arguments);
        if (hooks_) co_await hooks_->on_tool_end(*context_, *current_, *step.tool, output);
        const std::size_t message = add_tool_message(call.id, output);
        result_.new_items.push_back(RunItem{
            .type = RunItemType::tool_call_output, .agent = current_, .message = message, .output = std::move(output)});
    }
    plan_.clear();
    next_ = taken != npos ? parts_->targets[taken] : nullptr;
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

Input RunResult::input() const {
    const std::size_t length = transcript.is_array() ? std::min(input_length, transcript.size()) : 0;
    if (input_is_text) {
        if (length == 0) return Input(std::string());
        const auto& first = transcript[0];
        auto content = first.find("content");
        return Input(content != first.end() && content->is_string() ? content->get<std::string>() : std::string());
    }
    core::Json list = core::Json::array();
    auto& items = list.get_ref<core::Json::array_t&>();
    items.reserve(length);
    for (std::size_t i = 0; i < length; ++i) items.push_back(transcript[i]);
    return Input(std::move(list));
}

const core::Json& RunResult::raw_item(const RunItem& item) const {
    const core::Json& message = transcript.at(item.message);
    if (item.type == RunItemType::tool_call || item.type == RunItemType::handoff_call) {
        return message.at("tool_calls").at(item.tool_call);
    }
    return message;
}

// Not a coroutine itself: the arguments go straight into the run's state on the heap,
// so no coroutine frame holds them. Faults are still raised when the run is awaited.
asio::awaitable<RunResult> Runner::run(std::shared_ptr<Agent> starting_agent, Input input, RunOptions options) {
    return Run::start(std::make_unique<Run>(std::move(starting_agent), std::move(input), std::move(options)));
}

}  // namespace vendrask::runtime
