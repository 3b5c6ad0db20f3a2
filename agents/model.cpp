/*
 * Holds the shared request values and turns tools, handoffs, output types and replies into Chat
 * Completions JSON. The tool and response format builders supply the parts of an outgoing request,
 * while assistant_message goes the other way and writes a reply as a message for the transcript.
 * The builders keep no state between calls; the only static data are two immutable JSON values
 * that SharedJson instances point to.
 */
#include "agents/model.hpp"

#include "agents/handoff.hpp"
#include "agents/tool.hpp"

namespace vendrask::runtime {

SharedJson::SharedJson()
    : value_([] {
          // Built once and then shared, so default construction allocates no new array after the
          // first.
          static const auto empty = std::make_shared<const core::Json>(core::Json::array());
          return empty;
      }()) {}

SharedJson::SharedJson(core::Json value) : value_(std::make_shared<const core::Json>(std::move(value))) {}

// A null pointer is swapped for a shared JSON null, because get() and the operators dereference
// value_ without a check.
SharedJson::SharedJson(std::shared_ptr<const core::Json> value)
    : value_(value ? std::move(value) : [] {
          static const auto null = std::make_shared<const core::Json>();
          return null;
      }()) {}

SharedText::SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

SharedText::SharedText(const char* text) : SharedText(std::string(text)) {}

SharedText::SharedText(const std::optional<std::string>& text) {
    // An empty string still counts as text here; only nullopt leaves text_ null.
    if (text) text_ = std::make_shared<const std::string>(*text);
}

const std::string& SharedText::value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
}

std::optional<std::string> SharedText::to_optional() const {
    if (!text_) return std::nullopt;
    return *text_;
}

ModelSettings ModelSettings::resolve(const ModelSettings& override) const {
    ModelSettings out = *this;
    // Tests presence, not value: an override of 0.0 replaces 0.7, and an unset one keeps 0.7.
    if (override.temperature) out.temperature = override.temperature;
    if (override.top_p) out.top_p = override.top_p;
    if (override.frequency_penalty) out.frequency_penalty = override.frequency_penalty;
    if (override.presence_penalty) out.presence_penalty = override.presence_penalty;
    if (override.tool_choice) out.tool_choice = override.tool_choice;
    if (override.parallel_tool_calls) out.parallel_tool_calls = override.parallel_tool_calls;
    if (override.max_tokens) out.max_tokens = override.max_tokens;
    // Replaces the whole object; keys of the two extra bodies are not merged.
    if (override.extra_body) out.extra_body = override.extra_body;
    return out;
}

core::Json chat_completions_tools(const std::vector<std::shared_ptr<Tool>>& tools,
                                  const std::vector<Handoff>& handoffs) {
    core::Json out = core::Json::array();
    out.get_ref<core::Json::array_t&>().reserve(tools.size() + handoffs.size());
    for (const auto& tool : tools) {
        // Null tools are skipped, and tool_count() in openai_provider.cpp must skip them too,
        // since it decides whether a request has a tools member.
        if (tool) out.push_back(tool->chat_completions_definition());
    }
    for (const auto& h : handoffs) out.push_back(h.chat_completions_definition());
    return out;
}

core::Json chat_completions_tools(const ModelRequest& request) {
    // Prepared parts win without a comparison against request.tools or request.handoffs, so they
    // must have been built from the same lists.
    if (request.prepared) return request.prepared->tools;
    return chat_completions_tools(request.tools, request.handoffs);
}

core::Json response_format(const core::typed::ModelType& output_type) {
    // One flag picks the schema form and fills "strict", so the two cannot disagree.
    const bool strict = core::typed::strict_schema_possible(output_type);
    return core::Json{{"type", "json_schema"},
                      {"json_schema",
                       {{"name", output_type.name()},
                        {"schema", core::typed::json_schema(output_type, {.strict = strict})},
                        {"strict", strict}}}};
}

core::Json assistant_message(const ModelResponse& response) {
    // Content wins over a refusal, even when it is an empty string.
    const bool refusal = response.refusal && !response.content;
    // Counts the members added below: a refusal with two tool calls gives 2 + 1 + 1 = 4.
    core::JsonObject message(2 + (refusal ? 1 : 0) + (response.tool_calls.empty() ? 0 : 1));
    message.add("role", "assistant");
    message.add("content", response.content ? core::Json(*response.content) : core::Json(nullptr));
    if (refusal) message.add("refusal", *response.refusal);
    if (!response.tool_calls.empty()) {
        core::Json calls = core::Json::array();
        auto& list = calls.get_ref<core::Json::array_t&>();
        list.reserve(response.tool_calls.size());
        for (const auto& call : response.tool_calls) list.push_back(tool_call_entry(call));
        message.add("tool_calls", std::move(calls));
    }
    return message.done();
}

// The arguments go out as the text held in the call, not as parsed JSON.
core::Json tool_call_entry(const ToolCall& call) {
    return core::JsonObject(3)
        .add("id", call.id)
        .add("type", "function")
        .add("function", core::JsonObject(2).add("name", call.name).add("arguments", call.arguments).done())
        .done();
}

}  // namespace vendrask::runtime
