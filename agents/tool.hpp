// Function tools: tools the model calls by name with JSON arguments.
//
// Build one from a documentation text, the declared parameters and a callable:
//
//     auto tool = runtime::function_tool(
//         "list_available_slots",
//         "List available appointment slots in the given window.\n\n"
//         "    Args:\n"
//         "        start_date: ISO date the search starts at.\n"
//         "        professional_id: Optional filter by professional.\n    ",
//         {{"start_date"}, {"professional_id", true}},
//         [](runtime::RunContextWrapper& ctx, const core::Json& args) -> std::string {
//             // args["start_date"] is text; args["professional_id"] is text or null.
//             return "...";
//         });
//
// The tool's description is the summary (the text before "Args:", common indentation
// removed, trimmed); each "name: description" line under "Args:" describes that
// parameter (continuation lines indented deeper are joined with a line break; a
// "name (type): description" form is accepted). A section header such as "Returns:"
// or "Raises:" ends the parameter list.
//
// The callable receives the arguments by name as the JSON object the model sent, in
// which every declared parameter is present: text for the ones given, null for an
// optional one left out. It returns
// text, either directly or as an awaitable. Whatever goes wrong inside the call (bad
// JSON from the model, a missing required argument, a non-text value, an exception of
// the callable) goes back to the model as the tool's output:
//     "An error occurred while running the tool. Please try again. Error: <message>"
// so that the model can correct itself; the run goes on. Two failures are never
// turned into text and end the run instead: cancellation, and
// InputGuardrailTripwireTriggered raised by a run nested in the tool (a sub-agent whose
// input guardrail refused the request; the caller handles it like a tripwire of its own
// run).
#pragma once

#include "agents/run_context.hpp"
#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::runtime {

// A tool an agent offers to its model. The runtime offers function tools only.
class Tool {
public:
    virtual ~Tool() = default;

    // Name the model calls the tool by (unique within one agent).
    std::string name;

    // The tool's definition in a Chat Completions request ("tools" entry).
    virtual core::Json chat_completions_definition() const = 0;

    // Runs the tool with the model's argument text; returns the text given back to
    // the model. Failures come back as text (see above); only cancellation and a
    // nested guardrail tripwire propagate.
    virtual boost::asio::awaitable<std::string> invoke(RunContextWrapper& context, std::string arguments) = 0;

protected:
    Tool() = default;
    explicit Tool(std::string tool_name) : name(std::move(tool_name)) {}
};

// One declared parameter of a function tool; every parameter is text.
//     {"start_date"}                            required
//     {"professional_id", true}                 optional
//     {.name = "notes", .optional = true}       optional
struct ToolParam {
    std::string name;
    // Optional parameters default to none: the callable sees null when the model
    // leaves them out, and the JSON schema lets the model send null.
    bool optional = false;
};

using ToolFunction =
    std::function<boost::asio::awaitable<std::string>(RunContextWrapper& context, const core::Json& args)>;
using SyncToolFunction = std::function<std::string(RunContextWrapper& context, const core::Json& args)>;

// What a documentation text says: the summary and each parameter's description.
struct DocInfo {
    std::string description;                                          // may be empty
    std::vector<std::pair<std::string, std::string>> param_descriptions;  // in text order

    // The description of a parameter, or nullopt when the text has none.
    std::optional<std::string> param_description(std::string_view name) const;
};

// Parses a documentation text as described above. Never throws.
DocInfo parse_doc(std::string_view doc);

class FunctionTool : public Tool {
public:
    std::string description;
    core::Json params_json_schema;   // {"type": "object", "properties": ..., "required": [...], ...}
    bool strict_json_schema = true;
    std::vector<ToolParam> params;   // declared parameters, in order
    ToolFunction on_invoke;

    // Low-level constructor; function_tool() is the usual way. `schema` is the
    // parameters' JSON schema as the model should see it.
    FunctionTool(std::string tool_name, std::string tool_description, std::vector<ToolParam> tool_params,
                 core::Json schema, ToolFunction fn);

    // {"type": "function", "function": {"name", "description", "parameters", "strict": true}}
    core::Json chat_completions_definition() const override;
    boost::asio::awaitable<std::string> invoke(RunContextWrapper& context, std::string arguments) override;
};

// The JSON schema of the parameters: each a {"type": "string"} property with its
// description ({"anyOf": [{"type": "string"}, {"type": "null"}]} when optional),
// "additionalProperties": false. Every parameter is listed in "required", optional
// ones included, because strict schemas demand it; an optional one says "may be null"
// through its type instead.
core::Json tool_params_schema(const std::vector<ToolParam>& params, const DocInfo& doc);

// Builds a function tool named `name` (tool->name == name). Throws UserError when two
// parameters share a name or a name is empty.
std::shared_ptr<FunctionTool> function_tool(std::string name, std::string_view doc, std::vector<ToolParam> params,
                                            ToolFunction fn);
std::shared_ptr<FunctionTool> function_tool(std::string name, std::string_view doc, std::vector<ToolParam> params,
                                            SyncToolFunction fn);

// Text given back to the model when a tool fails.
std::string default_tool_error_text(std::string_view message);

}  // namespace vendrask::runtime
