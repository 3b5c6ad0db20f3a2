// The Chat Completions model, the OpenAI provider and the runtime's process-wide
// settings (default client, API, tracing switch, default model name).
//
//     auto client = std::make_shared<openai::AsyncOpenAI>(...);
//     runtime::set_default_openai_client(client);
//     runtime::set_default_openai_api("chat_completions");
//     // agents whose model is a name (or none) now run through `client`.
//
//     auto model = runtime::OpenAIProvider(client, false).get_model("gpt-4o-mini");
//     agent->model = model;   // a model object bound to that client
//
// A model given by name, with no client registered, runs through a client built from
// the environment: OPENAI_API_KEY (required then) and OPENAI_BASE_URL (optional),
// built on first use and kept until those values change or the settings are reset.
//
// Threads: the process-wide settings (default client, API, tracing switch, default
//   model name, the client built from the environment) sit behind one lock: any
//   function here may be called from any thread at any time, and a model already made
//   keeps the client it was given. A model object may serve calls from several threads.
//
// Replies: a reply nested deeper than core::loads accepts is refused with
//   ModelBehaviorError; token counts are read as whole numbers in [0, INT64_MAX]
//   (negative or non-numeric: 0; beyond the range: INT64_MAX).
#pragma once

#include "agents/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::openai {
class AsyncOpenAI;
class ChatCompletionRequest;
}

namespace vendrask::runtime {

inline constexpr std::string_view DEFAULT_MODEL_NAME = "gpt-4o-mini";

// --- process-wide settings (thread-safe) ---

// Registers the client that models given by name use. `use_for_tracing` is kept for
// hosts that ask (the runtime uploads no traces).
void set_default_openai_client(std::shared_ptr<openai::AsyncOpenAI> client, bool use_for_tracing = true);
// The registered client, or null.
std::shared_ptr<openai::AsyncOpenAI> get_default_openai_client();
bool default_openai_client_used_for_tracing();

// "chat_completions" is the one protocol this runtime speaks; "responses" and any
// other value raise UserError (and change nothing).
void set_default_openai_api(std::string_view api);
std::string get_default_openai_api();

// Switches the runtime's trace upload off for the process. The runtime uploads no
// traces; the switch is kept so hosts can read it back.
void set_tracing_disabled(bool disabled);
bool is_tracing_disabled();

// Model name used for agents whose model is none (default DEFAULT_MODEL_NAME).
void set_default_model_name(std::string name);
std::string get_default_model_name();

// Consulted when a model given by name needs the default client and none is
// registered, before the client built from the environment: a returned text refuses
// the call with UserError(text). A host library installs it to say which client is
// missing (e.g. its configured provider is not the OpenAI platform, so the environment's
// OPENAI_API_KEY must not be used). Null: no check.
using MissingClientCheck = std::function<std::optional<std::string>()>;
void set_missing_client_check(MissingClientCheck check);

// Back to the start state: no client, chat_completions, tracing on, default model
// name, no client built from the environment, no missing-client check. For tests.
void reset_runtime_settings();

// --- Chat Completions model ---

class OpenAIChatCompletionsModel : public Model {
public:
    OpenAIChatCompletionsModel(std::string model, std::shared_ptr<openai::AsyncOpenAI> client);

    // Sends {"model", "messages", "tools"?, "response_format"?, settings...} and reads
    // choices[0].message and usage. Logs the call and the reply at DEBUG on logger
    // "vendrask.runtime" (counts, names and token numbers only; never contents).
    boost::asio::awaitable<ModelResponse> get_response(ModelRequest request) override;

    const std::string& model() const { return model_; }
    const std::shared_ptr<openai::AsyncOpenAI>& client() const { return client_; }

    // The request body this model sends for a request (exposed for tests and tools).
    core::Json build_request_body(const ModelRequest& request) const;
    // The same body written as the compact JSON text that is sent (the bytes of
    // build_request_body(request).dump() with invalid UTF-8 replaced), made without
    // copying the transcript or the agent's tool definitions.
    std::string request_body_text(const ModelRequest& request) const;
    // Reads a Chat Completions reply (message, finish reason, usage); ModelBehaviorError
    // when it has no choices[0].message or is nested too deep (see above).
    static ModelResponse parse_response(core::Json body);
    // The same for a reply held shared (an in-process model may hand out one parsed
    // reply many times); `raw` shares it.
    static ModelResponse parse_response(SharedJson body);

private:
    // The body without its two large members: "messages" and "tools" (when the request
    // has tools) hold null where they go; `*_slot` says whether the value still has to be
    // put there (false when extra_body set that member itself).
    core::Json body_skeleton(const ModelRequest& request, bool& messages_slot, bool& tools_slot) const;
    // What a request's body is made of besides the request's own transcript, system text
    // and prepared tools array: the skeleton, and the tools array when the request
    // carries none prepared.
    struct BodyParts {
        core::Json skeleton;
        bool messages_slot = false;
        bool tools_slot = false;
        core::Json tools;
    };
    BodyParts body_parts(const ModelRequest& request) const;
    // The request in parts for the client; refers to `parts` and to the request.
    static openai::ChatCompletionRequest chat_request(const ModelRequest& request, const BodyParts& parts);
    // Logs a request at DEBUG (counts and names only).
    void log_request(const ModelRequest& request) const;
    // The reply read (its nesting checked, see above), and logged.
    ModelResponse read_reply(core::Json reply) const;

    std::string model_;
    std::shared_ptr<openai::AsyncOpenAI> client_;
};

// --- provider ---

struct OpenAIProviderOptions {
    // Client to use; none means the registered default client, else one from the
    // environment (see above).
    std::shared_ptr<openai::AsyncOpenAI> openai_client;
    // Only false is supported (Chat Completions); true raises UserError.
    bool use_responses = false;
};

class OpenAIProvider : public ModelProvider {
public:
    explicit OpenAIProvider(OpenAIProviderOptions options = {});
    explicit OpenAIProvider(std::shared_ptr<openai::AsyncOpenAI> client, bool use_responses = false);

    // A new OpenAIChatCompletionsModel for the name (none: the default model name).
    // UserError when no client is given, none is registered and OPENAI_API_KEY is unset.
    std::shared_ptr<Model> get_model(std::optional<std::string> model_name) override;

private:
    std::shared_ptr<openai::AsyncOpenAI> client_;
};

}  // namespace vendrask::runtime
