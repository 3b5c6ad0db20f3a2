#include "agents/tool.hpp"

#include "agents/errors.hpp"
#include "core/cancel.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <set>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {

namespace {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find('\n', start);
        std::string_view line = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return lines;
}

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

bool blank(std::string_view line) { return indent_of(line) == line.size(); }

// Removes the common indentation of every line but the first, strips the first line's
// leading blanks, drops leading and trailing blank lines (the documentation-text
// clean-up every reader of such texts applies).
std::vector<std::string> clean_doc(std::string_view doc) {
    auto lines = split_lines(doc);
    std::size_t margin = std::string::npos;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!blank(lines[i])) margin = std::min(margin, indent_of(lines[i]));
    }
    if (!lines.empty()) lines[0] = lines[0].substr(indent_of(lines[0]));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (blank(lines[i])) lines[i].clear();
        else if (margin != std::string::npos) lines[i] = lines[i].substr(margin);
    }
    while (!lines.empty() && blank(lines.back())) lines.pop_back();
    while (!lines.empty() && blank(lines.front())) lines.erase(lines.begin());
    return lines;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

bool is_args_header(std::string_view line) {
    auto t = trimmed(line);
    return t == "Args:" || t == "Arguments:" || t == "Params:" || t == "Parameters:";
}

bool is_section_header(std::string_view line) {
    static const std::set<std::string> headers = {
        "Returns:", "Return:",   "Raises:",   "Yields:",  "Yield:",    "Examples:", "Example:",
        "Note:",    "Notes:",    "Warning:",  "Warnings:", "Attributes:", "Todo:",  "References:",
        "See Also:", "Args:",    "Arguments:", "Params:", "Parameters:", "Other Parameters:",
        "Keyword Args:", "Keyword Arguments:", "Raise:", "Warns:"};
    return headers.count(trimmed(line)) > 0;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "name: text" or "name (type): text" -> name and text.
std::optional<std::pair<std::string, std::string>> param_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (is_word_char(line[i]) || line[i] == '*')) ++i;
    if (i == 0) return std::nullopt;
    std::string name(line.substr(0, i));
    while (!name.empty() && name.front() == '*') name.erase(name.begin());
    if (name.empty()) return std::nullopt;
    std::size_t j = i;
    while (j < line.size() && line[j] == ' ') ++j;
    if (j < line.size() && line[j] == '(') {
        auto close = line.find(')', j);
        if (close == std::string_view::npos) return std::nullopt;
        j = close + 1;
    }
    if (j >= line.size() || line[j] != ':') return std::nullopt;
    return std::make_pair(name, trimmed(line.substr(j + 1)));
}

using core::is_cancellation;

// Failures that end the run instead of going back to the model: cancellation, and a
// guardrail tripwire of a run nested in the tool (a sub-agent whose input guardrail
// refused the request: the model must not be told to try again).
bool must_propagate(const std::exception_ptr& failure) {
    if (is_cancellation(failure)) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const InputGuardrailTripwireTriggered&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::optional<std::string> DocInfo::param_description(std::string_view param) const {
    for (const auto& [n, d] : param_descriptions) {
        if (n == param) return d;
    }
    return std::nullopt;
}

DocInfo parse_doc(std::string_view doc) {
    DocInfo info;
    auto lines = clean_doc(doc);
    std::size_t i = 0;
    std::string summary;
    for (; i < lines.size(); ++i) {
        if (is_section_header(lines[i])) break;
        if (!summary.empty() || !lines[i].empty()) {
            if (!summary.empty()) summary += "\n";
            summary += lines[i];
        }
    }
    while (!summary.empty() && (summary.back() == '\n' || summary.back() == ' ')) summary.pop_back();
    info.description = std::move(summary);

    // Find the parameter section (it may follow other sections).
    for (; i < lines.size() && !is_args_header(lines[i]); ++i) {
    }
    if (i >= lines.size()) return info;
    const std::size_t header_indent = indent_of(lines[i]);
    ++i;
    std::size_t item_indent = std::string::npos;
    for (; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (blank(line)) {
            continue;
        }
        const std::size_t ind = indent_of(line);
        if (ind <= header_indent) break;  // back at the section level: the list ended
        if (item_indent == std::string::npos) item_indent = ind;
        if (ind <= item_indent) {
            auto parsed = param_line(std::string_view(line).substr(ind));
            if (!parsed) {
                if (ind < item_indent) break;
                continue;
            }
            item_indent = ind;
            info.param_descriptions.push_back(std::move(*parsed));
        } else if (!info.param_descriptions.empty()) {
            auto& text = info.param_descriptions.back().second;
            if (!text.empty()) text += "\n";
            text += trimmed(line);
        }
    }
    return info;
}

std::string default_tool_error_text(std::string_view message) {
    return "An error occurred while running the tool. Please try again. Error: " + std::string(message);
}

core::Json tool_params_schema(const std::vector<ToolParam>& params, const DocInfo& doc) {
    core::Json properties = core::Json::object();
    core::Json required = core::Json::array();
    for (const auto& p : params) {
        core::Json prop = core::Json::object();
        if (p.optional) {
            prop["anyOf"] = core::Json::array({core::Json{{"type", "string"}}, core::Json{{"type", "null"}}});
        } else {
            prop["type"] = "string";
        }
        if (auto d = doc.param_description(p.name); d && !d->empty()) prop["description"] = *d;
        properties[p.name] = std::move(prop);
        required.push_back(p.name);
    }
    return core::Json{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", std::move(required)},
                      {"additionalProperties", false}};
}

FunctionTool::FunctionTool(std::string tool_name, std::string tool_description, std::vector<ToolParam> tool_params,
                           core::Json schema, ToolFunction fn)
    : Tool(std::move(tool_name)),
      description(std::move(tool_description)),
      params_json_schema(std::move(schema)),
      params(std::move(tool_params)),
      on_invoke(std::move(fn)) {}

core::Json FunctionTool::chat_completions_definition() const {
    return core::Json{{"type", "function"},
                      {"function",
                       {{"name", name},
                        {"description", description},
                        {"parameters", params_json_schema},
                        {"strict", strict_json_schema}}}};
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the common form of a model's arguments, a flat object of texts and nulls whose
// keys and texts are printable ASCII without escapes, e.g.
//     {"start_date": "2024-05-01", "professional_id": null}
// into `out`, giving what core::loads gives for it. False for anything else (numbers,
// nesting, escapes, other characters, a repeated key, a fault), which core::loads
// then reads: this only spares the general parser the most frequent case.
bool read_flat_arguments(std::string_view text, core::Json& out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skip_space = [&] {
        while (i < n && json_space(text[i])) ++i;
    };
    // A plain text at i (the opening quote); false when it is not one.
    auto plain_text = [&](std::string_view& value) {
        if (i >= n || text[i] != '"') return false;
        const std::size_t start = ++i;
        while (i < n) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"') break;
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++i;
        }
        if (i >= n) return false;
        value = text.substr(start, i - start);
        ++i;
        return true;
    };
    // Room for every member (each has a colon) and one more, for a null the caller may
    // add for an optional parameter left out: the members are not moved while added.
    // A longer list goes to the parser, so the search for repeated keys stays short.
    constexpr std::size_t kMaxMembers = 32;
    core::Json::object_t members;
    members.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')),
                                          kMaxMembers) +
                    1);
    skip_space();
    if (i >= n || text[i] != '{') return false;
    ++i;
    skip_space();
    if (i < n && text[i] == '}') {
        ++i;
    } else {
        while (true) {
            std::string_view key;
            if (!plain_text(key)) return false;
            skip_space();
            if (i >= n || text[i] != ':') return false;
            ++i;
            skip_space();
            core::Json value;
            std::string_view value_text;
            if (i < n && text[i] == '"') {
                if (!plain_text(value_text)) return false;
                value = std::string(value_text);
            } else if (text.substr(i, 4) == "null") {
                i += 4;
            } else {
                return false;
            }
            if (members.size() == kMaxMembers) return false;
            for (const auto& member : members) {
                if (member.first == key) return false;
            }
            members.emplace_back(std::string(key), std::move(value));
            skip_space();
            if (i < n && text[i] == ',') {
                ++i;
                skip_space();
                continue;
            }
            if (i < n && text[i] == '}') {
                ++i;
                break;
            }
            return false;
        }
    }
    skip_space();
    if (i != n) return false;
    out = core::Json(std::move(members));
    return true;
}

}  // namespace

boost::asio::awaitable<std::string> FunctionTool::invoke(RunContextWrapper& context, std::string arguments) {
    // 1. Read and check the arguments; every fault goes back to the model as text.
    core::Json args;
    if (core::pytext::is_blank(arguments)) {
        args = core::Json::object();
    } else {
        try {
            if (!read_flat_arguments(arguments, args)) args = core::loads(arguments);
        } catch (const std::exception&) {
            co_return default_tool_error_text("Invalid JSON input for tool " + name + ": " + arguments);
        }
    }
    if (!args.is_object()) {
        co_return default_tool_error_text("Invalid JSON input for tool " + name + ": expected a JSON object, got " +
                                          arguments);
    }
    for (const auto& p : params) {
        auto it = args.find(p.name);
        if (it == args.end() || it->is_null()) {
            if (!p.optional) {
                co_return default_tool_error_text("Missing required argument '" + p.name + "' for tool " + name);
            }
            args[p.name] = nullptr;
            continue;
        }
        if (!it->is_string()) {
            co_return default_tool_error_text("Argument '" + p.name + "' of tool " + name + " must be text");
        }
    }
    if (!on_invoke) co_return default_tool_error_text("Tool " + name + " has no function");

    // 2. Call the function. co_await is not allowed in a catch block, so only the
    //    exception is kept there.
    std::exception_ptr failure;
    std::string result;
    try {
        result = co_await on_invoke(context, args);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (must_propagate(failure)) std::rethrow_exception(failure);
        std::string message = core::exception_message(failure);
        if (message.empty()) message = core::exception_type_name(failure);
        co_return default_tool_error_text(message);
    }
    co_return result;
}

namespace {

std::shared_ptr<FunctionTool> make_tool(std::string name, std::string_view doc, std::vector<ToolParam> params,
                                        ToolFunction fn) {
    if (name.empty()) throw UserError("A function tool needs a name");
    std::set<std::string> seen;
    for (const auto& p : params) {
        if (p.name.empty()) throw UserError("Tool " + name + " declares a parameter without a name");
        if (!seen.insert(p.name).second) {
            throw UserError("Tool " + name + " declares the parameter '" + p.name + "' twice");
        }
    }
    DocInfo info = parse_doc(doc);
    core::Json schema = tool_params_schema(params, info);
    return std::make_shared<FunctionTool>(std::move(name), std::move(info.description), std::move(params),
                                          std::move(schema), std::move(fn));
}

}  // namespace

std::shared_ptr<FunctionTool> function_tool(std::string name, std::string_view doc, std::vector<ToolParam> params,
                                            ToolFunction fn) {
    return make_tool(std::move(name), doc, std::move(params), std::move(fn));
}

std::shared_ptr<FunctionTool> function_tool(std::string name, std::string_view doc, std::vector<ToolParam> params,
                                            SyncToolFunction fn) {
    ToolFunction wrapped = [fn = std::move(fn)](RunContextWrapper& context,
                                                const core::Json& args) -> boost::asio::awaitable<std::string> {
        co_return fn(context, args);
    };
    return make_tool(std::move(name), doc, std::move(params), std::move(wrapped));
}

}  // namespace vendrask::runtime
