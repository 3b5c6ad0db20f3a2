#include "agents/openai_provider.hpp"

#include "agents/errors.hpp"
#include "agents/handoff.hpp"
#include "agents/tool.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "openai/client.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {

namespace {

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.runtime");
    return log;
}

struct Settings {
    std::mutex mutex;
    std::shared_ptr<openai::AsyncOpenAI> default_client;
    bool use_for_tracing = true;
    std::string api = "chat_completions";
    bool tracing_disabled = false;
    std::string default_model = std::string(DEFAULT_MODEL_NAME);
    // Client built from the environment, with the values it was built from.
    std::shared_ptr<openai::AsyncOpenAI> env_client;
    std::string env_key;
    std::optional<std::string> env_base_url;
    MissingClientCheck missing_client_check;
};

Settings& settings() {
    static Settings s;
    return s;
}

std::optional<std::string> env_value(std::string_view name) {
    auto value = core::env::get(name);
    if (!value || core::pytext::is_blank(*value)) return std::nullopt;
    return value;
}

// The client a provider without its own client uses: the registered one, else one
// built from OPENAI_API_KEY / OPENAI_BASE_URL (kept while those stay the same).
std::shared_ptr<openai::AsyncOpenAI> shared_client() {
    auto& s = settings();
    MissingClientCheck check;
    {
        std::lock_guard lock(s.mutex);
        if (s.default_client) return s.default_client;
        check = s.missing_client_check;
    }
    // Outside the lock: the check reads the host's settings, which may call back here.
    if (check) {
        if (auto refusal = check()) throw UserError(std::move(*refusal));
    }
    std::lock_guard lock(s.mutex);
    if (s.default_client) return s.default_client;
    auto key = env_value("OPENAI_API_KEY");
    if (!key) {
        throw UserError(
            "No model client available: register one with set_default_openai_client() or set OPENAI_API_KEY");
    }
    auto base_url = env_value("OPENAI_BASE_URL");
    if (!s.env_client || s.env_key != *key || s.env_base_url != base_url) {
        openai::ClientOptions options;
        options.api_key = *key;
        options.base_url = base_url ? base_url : std::optional<std::string>("https://api.openai.com/v1");
        s.env_client = std::make_shared<openai::AsyncOpenAI>(std::move(options));
        s.env_key = *key;
        s.env_base_url = base_url;
        logger().debug("Built the model client from the environment (key_fp=%s)",
                       s.env_client->api_key_fingerprint());
    }
    return s.env_client;
}

core::Json tool_choice_value(const std::string& choice) {
    if (choice == "auto" || choice == "required" || choice == "none") return choice;
    return core::Json{{"type", "function"}, {"function", {{"name", choice}}}};
}

std::string content_text(const core::Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
        for (const auto& part : content) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                text += part["text"].get<std::string>();
            }
        }
    }
    return text;
}

// A token count of the reply's "usage": a whole number in [0, INT64_MAX]. Counts come
// from outside: a negative or non-numeric one reads as 0, one beyond the int64 range
// (a huge unsigned or floating-point value) as INT64_MAX, NaN as 0.
std::int64_t token_count(const core::Json& value) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (!value.is_number()) return 0;
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        return count > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(count);
    }
    if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
    const double count = value.get<double>();
    if (!(count > 0)) return 0;   // also NaN
    // 2^63 is the first double beyond the range; every double below it converts exactly.
    if (count >= 9223372036854775808.0) return kMax;
    return static_cast<std::int64_t>(count);
}

// The reply's "usage" object, read in one pass over its members.
void read_usage(const core::Json& usage, Usage& out) {
    bool has_total = false;
    for (const auto& [key, value] : usage.get_ref<const core::Json::object_t&>()) {
        if (key == "prompt_tokens") {
            out.input_tokens = token_count(value);
        } else if (key == "completion_tokens") {
            out.output_tokens = token_count(value);
        } else if (key == "total_tokens") {
            out.total_tokens = token_count(value);
            has_total = true;
        }
    }
    if (!has_total) out.total_tokens = Usage::saturating_add(out.input_tokens, out.output_tokens);
}

// Deepest nesting of a reply the model reads (the same limit core::loads applies to
// text). The check recurses at most that deep, so a value built deeper by some other
// way is refused before anything walks it without a bound (a copy, a dump).
constexpr std::size_t kMaxReplyDepth = 1000;

bool nested_deeper_than(const core::Json& value, std::size_t limit) {
    // Recursion bounded by `limit` (one small frame per level); stops at the first
    // value past it.
    if (!value.is_structured()) return false;
    if (limit == 0) return true;
    if (value.is_object()) {
        for (const auto& member : value.get_ref<const core::Json::object_t&>()) {
            if (member.second.is_structured() && nested_deeper_than(member.second, limit - 1)) return true;
        }
        return false;
    }
    for (const auto& item : value.get_ref<const core::Json::array_t&>()) {
        if (item.is_structured() && nested_deeper_than(item, limit - 1)) return true;
    }
    return false;
}

}  // namespace

// --- settings ---

void set_default_openai_client(std::shared_ptr<openai::AsyncOpenAI> client, bool use_for_tracing) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.default_client = std::move(client);
    s.use_for_tracing = use_for_tracing;
}

std::shared_ptr<openai::AsyncOpenAI> get_default_openai_client() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.default_client;
}

bool default_openai_client_used_for_tracing() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.use_for_tracing;
}

void set_default_openai_api(std::string_view api) {
    if (api == "responses") {
        throw UserError("The Responses API is not supported by this runtime; use \"chat_completions\"");
    }
    if (api != "chat_completions") {
        throw UserError("Unknown OpenAI API '" + std::string(api) + "'; the runtime speaks \"chat_completions\"");
    }
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.api = std::string(api);
}

std::string get_default_openai_api() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.api;
}

void set_tracing_disabled(bool disabled) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.tracing_disabled = disabled;
}

bool is_tracing_disabled() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.tracing_disabled;
}

void set_default_model_name(std::string name) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.default_model = std::move(name);
}

std::string get_default_model_name() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return s.default_model;
}

void reset_runtime_settings() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.default_client.reset();
    s.use_for_tracing = true;
    s.api = "chat_completions";
    s.tracing_disabled = false;
    s.default_model = std::string(DEFAULT_MODEL_NAME);
    s.env_client.reset();
    s.env_key.clear();
    s.env_base_url.reset();
    s.missing_client_check = nullptr;
}

void set_missing_client_check(MissingClientCheck check) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.missing_client_check = std::move(check);
}

// --- model ---

OpenAIChatCompletionsModel::OpenAIChatCompletionsModel(std::string model, std::shared_ptr<openai::AsyncOpenAI> client)
    : model_(std::move(model)), client_(std::move(client)) {
    if (!client_) throw UserError("OpenAIChatCompletionsModel needs a client");
}

namespace {

// Entries of the request's "tools" array (chat_completions_tools), counted without
// building it.
std::size_t tool_count(const ModelRequest& request) {
    if (request.prepared) return request.prepared->tools.size();
    return request.handoffs.size() +
           static_cast<std::size_t>(std::count_if(request.tools.begin(), request.tools.end(),
                                                  [](const auto& tool) { return tool != nullptr; }));
}

}  // namespace

core::Json OpenAIChatCompletionsModel::body_skeleton(const ModelRequest& request, bool& messages_slot,
                                                     bool& tools_slot) const {
    const bool has_tools = tool_count(request) > 0;
    const auto& ms = request.model_settings;
    // The members up to the settings differ by name: added in order, without a search.
    core::JsonObject members(4 + static_cast<std::size_t>(ms.temperature.has_value()) + ms.top_p.has_value() +
                             ms.frequency_penalty.has_value() + ms.presence_penalty.has_value() +
                             ms.max_tokens.has_value() + 2 * static_cast<std::size_t>(has_tools));
    members.add("model", model_).add("messages", nullptr);
    if (has_tools) members.add("tools", nullptr);
    if (request.output_type) {
        const bool prepared = request.prepared && request.prepared->output_type == request.output_type &&
                              request.prepared->response_format;
        members.add("response_format",
                    prepared ? *request.prepared->response_format : response_format(*request.output_type));
    }
    if (ms.temperature) members.add("temperature", *ms.temperature);
    if (ms.top_p) members.add("top_p", *ms.top_p);
    if (ms.frequency_penalty) members.add("frequency_penalty", *ms.frequency_penalty);
    if (ms.presence_penalty) members.add("presence_penalty", *ms.presence_penalty);
    if (ms.max_tokens) members.add("max_tokens", *ms.max_tokens);
    if (ms.tool_choice && has_tools) members.add("tool_choice", tool_choice_value(*ms.tool_choice));
    if (ms.parallel_tool_calls && has_tools) members.add("parallel_tool_calls", *ms.parallel_tool_calls);
    core::Json body = members.done();
    messages_slot = true;
    tools_slot = has_tools;
    if (ms.extra_body && ms.extra_body->is_object()) {
        for (const auto& [key, value] : ms.extra_body->items()) {
            body[key] = value;
            if (key == "messages") messages_slot = false;
            if (key == "tools") tools_slot = false;
        }
    }
    return body;
}

OpenAIChatCompletionsModel::BodyParts OpenAIChatCompletionsModel::body_parts(const ModelRequest& request) const {
    BodyParts parts;
    parts.skeleton = body_skeleton(request, parts.messages_slot, parts.tools_slot);
    if (parts.tools_slot && !request.prepared) parts.tools = chat_completions_tools(request);
    return parts;
}

openai::ChatCompletionRequest OpenAIChatCompletionsModel::chat_request(const ModelRequest& request,
                                                                       const BodyParts& parts) {
    const bool system =
        parts.messages_slot && request.system_instructions && !request.system_instructions->empty();
    const core::Json* tools = nullptr;
    if (parts.tools_slot) tools = request.prepared ? &request.prepared->tools : &parts.tools;
    // The agent's tools written once (prepared by the runner) are copied as text.
    const std::string_view tools_text =
        parts.tools_slot && request.prepared ? std::string_view(request.prepared->tools_text) : std::string_view();
    return openai::ChatCompletionRequest(parts.skeleton, system ? &*request.system_instructions : nullptr,
                                         parts.messages_slot ? &request.input.get() : nullptr, tools, tools_text);
}

core::Json OpenAIChatCompletionsModel::build_request_body(const ModelRequest& request) const {
    const BodyParts parts = body_parts(request);
    return chat_request(request, parts).body();
}

std::string OpenAIChatCompletionsModel::request_body_text(const ModelRequest& request) const {
    const BodyParts parts = body_parts(request);
    return chat_request(request, parts).text();
}

namespace {

// The members of `object` with the given names (null for a missing one), found in one
// pass over its members rather than one search per name.
template <std::size_t N>
std::array<const core::Json*, N> members(const core::Json& object, const std::array<std::string_view, N>& names) {
    std::array<const core::Json*, N> found{};
    for (const auto& [key, value] : object.get_ref<const core::Json::object_t&>()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key == names[i]) {
                found[i] = &value;
                break;
            }
        }
    }
    return found;
}

const std::string* text_of(const core::Json* value) {
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// One entry of the reply's "tool_calls" (an object); false for a call of another kind
// than a function, which is skipped.
bool read_tool_call(const core::Json& call, ToolCall& tc) {
    const auto [id, type, function] = members<3>(call, {"id", "type", "function"});
    if (type && !(type->is_string() && type->get_ref<const std::string&>() == "function")) {
        return false;   // only function tools exist here
    }
    const auto [name, arguments] =
        function && function->is_object() ? members<2>(*function, {"name", "arguments"})
                                          : std::array<const core::Json*, 2>{};
    if (!text_of(name)) throw ModelBehaviorError("Chat Completions reply has a tool call without a function name");
    if (const std::string* text = text_of(id)) tc.id = *text;
    tc.name = name->get_ref<const std::string&>();
    if (arguments) {
        if (arguments->is_string()) {
            tc.arguments = arguments->get_ref<const std::string&>();
        } else if (!arguments->is_null()) {
            tc.arguments = core::dumps(*arguments);
        }
    }
    return true;
}

}  // namespace

ModelResponse OpenAIChatCompletionsModel::parse_response(core::Json body) {
    return parse_response(SharedJson(std::move(body)));
}

ModelResponse OpenAIChatCompletionsModel::parse_response(SharedJson shared) {
    const core::Json& body = shared.get();
    if (!body.is_object()) throw ModelBehaviorError("Chat Completions reply is not a JSON object");
    if (nested_deeper_than(body, kMaxReplyDepth)) {
        throw ModelBehaviorError("Chat Completions reply is nested deeper than " + std::to_string(kMaxReplyDepth) +
                                 " levels");
    }
    const auto [choices, usage, id] = members<3>(body, {"choices", "usage", "id"});
    const core::Json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    const auto [message, finish_reason] = choice && choice->is_object()
                                              ? members<2>(*choice, {"message", "finish_reason"})
                                              : std::array<const core::Json*, 2>{};
    if (!message || !message->is_object()) throw ModelBehaviorError("Chat Completions reply has no choices[0].message");
    ModelResponse response;
    if (const std::string* reason = text_of(finish_reason)) response.finish_reason = *reason;
    const auto [content, refusal, calls] = members<3>(*message, {"content", "refusal", "tool_calls"});
    if (content && !content->is_null()) response.content = content_text(*content);
    if (const std::string* text = text_of(refusal)) response.refusal = *text;
    if (calls && calls->is_array()) {
        response.tool_calls.reserve(calls->size());
        for (const auto& call : *calls) {
            if (!call.is_object()) throw ModelBehaviorError("Chat Completions reply has a malformed tool call");
            ToolCall tc;
            if (read_tool_call(call, tc)) response.tool_calls.push_back(std::move(tc));
        }
    }
    response.usage.requests = 1;
    if (usage && usage->is_object()) read_usage(*usage, response.usage);
    if (const std::string* text = text_of(id)) response.response_id = *text;
    response.raw = std::move(shared);
    return response;
}

void OpenAIChatCompletionsModel::log_request(const ModelRequest& request) const {
    auto& log = logger();
    if (log.is_enabled_for(core::logging::DEBUG)) {
        const core::Json& input = request.input.get();
        const std::size_t messages = (request.system_instructions && !request.system_instructions->empty() ? 1 : 0) +
                                     (input.is_array() ? input.size() : 0);
        log.debug("Chat Completions request: model=%s, messages=%d, tools=%d, structured_output=%s", model_, messages,
                  tool_count(request), request.output_type ? request.output_type->name() : std::string("None"));
    }
}

ModelResponse OpenAIChatCompletionsModel::read_reply(core::Json reply) const {
    // The reply may come from a client's own send_chat_completion (an adapter), not
    // through the depth-limited parse of the HTTP client: its nesting is checked here.
    ModelResponse response = parse_response(SharedJson(std::move(reply)));
    logger().debug(
        "Chat Completions reply: model=%s, tool_calls=%d, finish_reason=%s, input_tokens=%d, output_tokens=%d", model_,
        response.tool_calls.size(), response.finish_reason, response.usage.input_tokens, response.usage.output_tokens);
    return response;
}

// The work before and after the call is done outside this coroutine, so that its frame
// stays small enough for the awaitables' recycled frame memory; only the parts the
// request is read from live here, for as long as the call that reads them. Every client
// gets the request in those parts: the HTTP client writes it straight to text (the
// transcript and the agent's tool definitions are not copied into a JSON value first),
// an adapter reads it where the runtime keeps it.
boost::asio::awaitable<ModelResponse> OpenAIChatCompletionsModel::get_response(ModelRequest request) {
    log_request(request);
    const BodyParts parts = body_parts(request);
    const openai::ChatCompletionRequest chat = chat_request(request, parts);
    openai::RequestOptions options;
    boost::asio::awaitable<core::Json> call = client_->create_chat_completion(chat, std::move(options));
    core::Json reply = co_await std::move(call);
    co_return read_reply(std::move(reply));
}

// --- provider ---

OpenAIProvider::OpenAIProvider(OpenAIProviderOptions options) : client_(std::move(options.openai_client)) {
    if (options.use_responses) {
        throw UserError("The Responses API is not supported by this runtime; use Chat Completions (use_responses=false)");
    }
}

OpenAIProvider::OpenAIProvider(std::shared_ptr<openai::AsyncOpenAI> client, bool use_responses)
    : OpenAIProvider(OpenAIProviderOptions{.openai_client = std::move(client), .use_responses = use_responses}) {}

std::shared_ptr<Model> OpenAIProvider::get_model(std::optional<std::string> model_name) {
    std::string name = model_name && !model_name->empty() ? std::move(*model_name) : get_default_model_name();
    auto client = client_ ? client_ : shared_client();
    return std::make_shared<OpenAIChatCompletionsModel>(std::move(name), std::move(client));
}

}  // namespace vendrask::runtime
