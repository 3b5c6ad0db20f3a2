// The model interface: what the runner asks of a language model.
//
// A Model turns one request (system instructions, the transcript, the tools, the
// handoffs, the output type) into one reply (text and/or tool calls, usage). The
// Chat Completions implementation is OpenAIChatCompletionsModel
// (agents/openai_provider.hpp); tests may implement Model with scripted replies.
#pragma once

#include "agents/items.hpp"
#include "agents/run_context.hpp"
#include "core/json.hpp"
#include "core/typed.hpp"

#include <boost/asio/awaitable.hpp>

#include <initializer_list>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vendrask::runtime {

class Tool;
struct Handoff;

// Sampling settings; unset fields are left out of the request (provider default).
struct ModelSettings {
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<double> frequency_penalty;
    std::optional<double> presence_penalty;
    std::optional<std::string> tool_choice;       // "auto", "required", "none" or a tool name
    std::optional<bool> parallel_tool_calls;      // sent only when the request has tools
    std::optional<int> max_tokens;
    std::optional<core::Json> extra_body;         // object merged into the request body last

    // These settings with every field that `override` sets taken from it.
    ModelSettings resolve(const ModelSettings& override) const;
    friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

// The parts of a Chat Completions request that depend only on an agent's tools,
// handoffs and output type, built once and shared by every request for that agent
// (see Agent::definitions()).
struct PreparedRequest {
    core::Json tools = core::Json::array();    // chat_completions_tools() of those tools and handoffs
    // The output type read with the tools and handoffs (null: text output), and its
    // response_format(). A request uses this response format only when its own output
    // type is this one.
    std::shared_ptr<const core::typed::ModelType> output_type;
    std::optional<core::Json> response_format;
    // `tools` written as compact JSON text, as a request body holds it (empty: not
    // written; a model then writes `tools` itself).
    std::string tools_text;
};

// An immutable JSON value shared by every copy instead of copied: a request carries the
// run's transcript this way, so making (or keeping) a request never copies it.
class SharedJson {
public:
    SharedJson();                                               // an empty array
    SharedJson(core::Json value);                               // NOLINT: implicit on purpose
    explicit SharedJson(std::shared_ptr<const core::Json> value);   // null pointer: a JSON null

    const core::Json& get() const { return *value_; }
    operator const core::Json&() const { return *value_; }     // NOLINT: implicit on purpose
    const core::Json& operator*() const { return *value_; }
    const core::Json* operator->() const { return value_.get(); }

    friend bool operator==(const SharedJson& a, const SharedJson& b) { return *a.value_ == *b.value_; }
    friend bool operator==(const SharedJson& a, const core::Json& b) { return *a.value_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedJson& v) { return out << *v.value_; }

private:
    std::shared_ptr<const core::Json> value_;
};

// Text or none, shared by every copy instead of copied: a request carries an agent's
// instructions this way. Reads like std::optional<std::string>.
class SharedText {
public:
    SharedText() = default;                                     // none
    SharedText(std::nullopt_t) {}                               // NOLINT: implicit on purpose
    SharedText(std::string text);                               // NOLINT
    SharedText(const char* text);                               // NOLINT
    SharedText(const std::optional<std::string>& text);         // NOLINT
    explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

    bool has_value() const { return text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    // The text; std::bad_optional_access when there is none.
    const std::string& value() const;
    std::optional<std::string> to_optional() const;

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const SharedText& a, const std::optional<std::string>& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.has_value() && *a == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.has_value() && *a == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& v) {
        if (!v.has_value()) return out << "None";
        return out << '"' << *v << '"';
    }

private:
    std::shared_ptr<const std::string> text_;
};

// A list shared by every copy instead of copied: a request carries the agent's tools and
// handoffs this way, so that making a request copies neither. Reads like a const
// std::vector<T> (and converts to one); assigning a vector or a braced list replaces
// the list held.
template <class T>
class SharedList {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    SharedList() : items_(empty_list()) {}
    SharedList(std::vector<T> items)   // NOLINT: implicit on purpose
        : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items)   // NOLINT
        : items_(std::make_shared<const std::vector<T>>(items)) {}
    explicit SharedList(std::shared_ptr<const std::vector<T>> items)
        : items_(items ? std::move(items) : empty_list()) {}

    const std::vector<T>& get() const { return *items_; }
    operator const std::vector<T>&() const { return *items_; }   // NOLINT: implicit on purpose
    const_iterator begin() const { return items_->begin(); }
    const_iterator end() const { return items_->end(); }
    std::size_t size() const { return items_->size(); }
    bool empty() const { return items_->empty(); }
    const T& operator[](std::size_t i) const { return (*items_)[i]; }
    const T& at(std::size_t i) const { return items_->at(i); }
    const T& front() const { return items_->front(); }
    const T& back() const { return items_->back(); }

private:
    static const std::shared_ptr<const std::vector<T>>& empty_list() {
        static const auto empty = std::make_shared<const std::vector<T>>();
        return empty;
    }
    std::shared_ptr<const std::vector<T>> items_;
};

// One model call.
struct ModelRequest {
    // System message text; none (or empty) sends no system message. Shared with the
    // agent's instructions, never copied.
    SharedText system_instructions;
    // The transcript in Chat Completions message form (JSON array), without the
    // system message. Shared with the run, never copied: a model reads it through
    // `request.input.get()` (or `->`, or as a `const core::Json&`).
    SharedJson input;
    ModelSettings model_settings;
    // The agent's tools, and its handoffs as transfer tools; shared with the run, never
    // copied per request.
    SharedList<std::shared_ptr<Tool>> tools;
    SharedList<Handoff> handoffs;
    // Structured output type, or null for text. See response_format().
    std::shared_ptr<const core::typed::ModelType> output_type;
    // Set by the runner: the tools array and response format already built for exactly
    // these tools, handoffs and output type. Null: a model builds them itself.
    std::shared_ptr<const PreparedRequest> prepared;
};

// One model reply.
struct ModelResponse {
    std::optional<std::string> content;   // assistant text (none when it only called tools)
    std::vector<ToolCall> tool_calls;     // in the order the model gave them
    std::optional<std::string> refusal;   // the provider's refusal text, when it refused
    // Why the provider stopped: "stop", "tool_calls", "length" (cut off at the token
    // limit), "content_filter" (withheld or cut by the provider's filter); none when the
    // reply does not say.
    std::optional<std::string> finish_reason;
    Usage usage;                          // requests counts this call (1)
    // The provider's reply as received (null for fakes); shared, never copied.
    SharedJson raw = SharedJson(std::shared_ptr<const core::Json>());
    std::optional<std::string> response_id;
};

// A language model.
class Model {
public:
    virtual ~Model() = default;
    // Throws on transport and provider errors (the client's error kinds) and
    // ModelBehaviorError on a reply that lacks what every reply has.
    virtual boost::asio::awaitable<ModelResponse> get_response(ModelRequest request) = 0;
};

// Maps model names to models.
class ModelProvider {
public:
    virtual ~ModelProvider() = default;
    // The model for this name; none means the runtime's default model name
    // (get_default_model_name()).
    virtual std::shared_ptr<Model> get_model(std::optional<std::string> model_name) = 0;
};

// Chat Completions "tools" array for a request: function tools first, then handoffs
// (a copy of request.prepared->tools when the request carries prepared parts).
core::Json chat_completions_tools(const ModelRequest& request);
// The same array for a list of tools and handoffs.
core::Json chat_completions_tools(const std::vector<std::shared_ptr<Tool>>& tools,
                                  const std::vector<Handoff>& handoffs);

// Chat Completions "response_format" for an output type:
//   {"type": "json_schema", "json_schema": {"name": <type name>, "schema": <schema>,
//    "strict": <true unless the type holds free-form mappings or any-typed fields>}}
// The schema is core::typed::json_schema in the strict form when strict.
core::Json response_format(const core::typed::ModelType& output_type);

// The assistant message (Chat Completions form) for a reply:
//   {"role": "assistant", "content": <text or null>, "tool_calls": [...] (when any)}
core::Json assistant_message(const ModelResponse& response);
// One "tool_calls" entry of that message:
//   {"id": ..., "type": "function", "function": {"name": ..., "arguments": ...}}
core::Json tool_call_entry(const ToolCall& call);

}  // namespace vendrask::runtime
