#include "agents/model.hpp"

#include "agents/handoff.hpp"
#include "agents/tool.hpp"

namespace vendrask::runtime {

ModelSettings ModelSettings::resolve(const ModelSettings& override) const {
    ModelSettings out = *this;
    if (override.temperature) out.temperature = override.temperature;
    if (override.top_p) out.top_p = override.top_p;
    if (override.frequency_penalty) out.frequency_penalty = override.frequency_penalty;
    if (override.presence_penalty) out.presence_penalty = override.presence_penalty;
    if (override.tool_choice) out.tool_choice = override.tool_choice;
    if (override.parallel_tool_calls) out.parallel_tool_calls = override.parallel_tool_calls;
    if (override.max_tokens) out.max_tokens = override.max_tokens;
    if (override.extra_body) out.extra_body = override.extra_body;
    return out;
}

core::Json chat_completions_tools(const ModelRequest& request) {
    core::Json tools = core::Json::array();
    for (const auto& tool : request.tools) {
        if (tool) tools.push_back(tool->chat_completions_definition());
    }
    for (const auto& h : request.handoffs) tools.push_back(h.chat_completions_definition());
    return tools;
}

core::Json response_format(const core::typed::ModelType& output_type) {
    const bool strict = core::typed::strict_schema_possible(output_type);
    return core::Json{{"type", "json_schema"},
                      {"json_schema",
                       {{"name", output_type.name()},
                        {"schema", core::typed::json_schema(output_type, {.strict = strict})},
                        {"strict", strict}}}};
}

core::Json assistant_message(const ModelResponse& response) {
    core::Json message = core::Json::object();
    message["role"] = "assistant";
    message["content"] = response.content ? core::Json(*response.content) : core::Json(nullptr);
    if (response.refusal && !response.content) message["refusal"] = *response.refusal;
    if (!response.tool_calls.empty()) {
        core::Json calls = core::Json::array();
        for (const auto& call : response.tool_calls) {
            calls.push_back(core::Json{{"id", call.id},
                                       {"type", "function"},
                                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
        }
        message["tool_calls"] = std::move(calls);
    }
    return message;
}

}  // namespace vendrask::runtime
