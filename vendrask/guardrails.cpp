/*
 * Builds the input guardrail that lets a small checker agent decide whether a user's message fits
 * an agent's configured scope. A process-wide pair of client and templates root, kept behind a
 * mutex, picks the YAML file that is read on a lookup. The lookup finds the agent's scope text and
 * the checker model there and hands both to make_scope_guardrail. The returned function runs
 * later, once per checked input, and works only from the text and model it captured, so a later
 * change of client does not alter guardrails already handed out.
 */
#include "vendrask/guardrails.hpp"

#include "agents/agent.hpp"
#include "agents/errors.hpp"
#include "agents/runner.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "vendrask/models/outputs.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/templates/manager.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace vendrask::guardrails {

namespace fs = std::filesystem;

namespace {

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.guardrails");
    return log;
}

// With no client, lookups fall back to the template manager's default client; with no root, to its
// templates root.
struct GuardrailsSelection {
    std::optional<std::string> client;
    std::optional<fs::path> templates_root;
};

struct GuardrailsState {
    std::mutex mutex;
    GuardrailsSelection selection;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe.
GuardrailsState& state() {
    static GuardrailsState s;
    return s;
}

// Returns a copy, so the lock is released before the caller goes on to read files, and client and
// root come from the same selection.
GuardrailsSelection selection() {
    GuardrailsState& s = state();
    std::lock_guard lock(s.mutex);
    return s.selection;
}

void store_selection(GuardrailsSelection selection) {
    GuardrailsState& s = state();
    std::lock_guard lock(s.mutex);
    s.selection = std::move(selection);
}

// The key becomes a directory name in the path, so it is validated before the join, the default
// client's key included.
fs::path guardrails_file(const std::optional<fs::path>& templates_root, const std::optional<std::string>& client) {
    const auto manager = templates::manager::get_template_manager();
    const std::string& key = client ? *client : manager.default_client();
    templates::manager::validate_client_key(key);
    fs::path root = templates_root ? *templates_root : manager.templates_root();
    return root / key / std::string(templates::GUARDRAILS_CONFIG_FILE);
}

// `from` must not be empty, since an empty pattern would match at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, so a scope description that itself contains "{about}" is not
        // expanded again.
        pos += to.size();
    }
    return text;
}

// A text member of a mapping, or empty text.
std::string text_member(const core::Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A value YAML reads as something other than text, such as a number, is turned into text
    // instead of being dropped.
    return core::pytext::str(*it);
}

}  // namespace

// A separator is written only when another character follows it, so runs collapse and none is left
// at either end: "Triage - Agent" gives "triage_agent".
std::string scope_key_for(std::string_view agent_display_name) {
    std::string lowered = core::pytext::lower(core::pytext::strip(agent_display_name));
    std::string out;
    bool pending_sep = false;
    for (char c : lowered) {
        if (c == ' ' || c == '-' || c == '\t') {
            // Stays false while nothing has been written, which keeps a leading hyphen from
            // becoming a leading "_".
            pending_sep = !out.empty();
            continue;
        }
        if (pending_sep) out += '_';
        pending_sep = false;
        out += c;
    }
    return out;
}

core::Json load_guardrail_config(const std::optional<fs::path>& templates_root,
                                 const std::optional<std::string>& client) {
    fs::path file = guardrails_file(templates_root, client);
    core::Json config;
    try {
        config = templates::manager::read_yaml_file(file);
    } catch (const templates::TemplateNotFoundError&) {
        return core::Json::object();
    }
    if (!config.is_object()) {
        throw templates::TemplateError(file.string() + ": the document must be a mapping of settings", file);
    }
    // A null "agent_scopes" (the key with nothing under it) is accepted, and the lookup then
    // treats it as no scopes.
    if (config.contains("agent_scopes") && !config["agent_scopes"].is_null() && !config["agent_scopes"].is_object()) {
        throw templates::TemplateError(file.string() + ": 'agent_scopes' must be a mapping of scope name to settings",
                                       file);
    }
    return config;
}

void set_guardrails_client(const std::string& client, SetGuardrailsClientOptions options) {
    // Must come before the store, so that a rejected key leaves the previous selection in place.
    templates::manager::validate_client_key(client);
    store_selection({.client = client, .templates_root = options.templates_root});
    fs::path file = guardrails_file(options.templates_root, client);
    // With the error-code overload a file system error does not throw; it counts as a missing
    // file.
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        throw templates::TemplateNotFoundError("Template file not found: " + file.string(), file);
    }
}

std::optional<std::string> get_guardrails_client() { return selection().client; }

// Clears the templates root along with the client.
void reset_guardrails_client() { store_selection({}); }

std::vector<GuardrailCallable> get_guardrails_for_agent(std::string_view agent_display_name,
                                                        const std::optional<fs::path>& templates_root,
                                                        GetGuardrailsOptions options) {
    // One snapshot serves the whole lookup, so a concurrent change of client cannot pair one
    // client's key with another's root.
    const GuardrailsSelection current = selection();
    std::optional<fs::path> root = templates_root ? templates_root : current.templates_root;
    const core::Json config = load_guardrail_config(root, current.client);
    const auto scopes_it = config.find("agent_scopes");
    if (scopes_it == config.end() || !scopes_it->is_object()) return {};
    const core::Json& scopes = *scopes_it;
    // Points into `config`, which therefore has to stay alive and unchanged until the texts are
    // copied out.
    const core::Json* scope = nullptr;
    // An entry that is not a mapping is passed over and the next key tried. The first mapping
    // found settles it: with a blank "about" under "Triage Agent", a filled one under
    // "triage_agent" is not consulted.
    for (const std::string& key : {std::string(agent_display_name), scope_key_for(agent_display_name)}) {
        auto it = scopes.find(key);
        if (it != scopes.end() && it->is_object()) {
            scope = &*it;
            break;
        }
    }
    if (scope == nullptr) return {};
    std::string about = text_member(*scope, "about");
    if (core::pytext::is_blank(about)) return {};

    std::optional<std::string> model;
    // A provider that is not listed, or listed with an empty value, falls through to the general
    // "model"; if that is empty too, the model stays unset and the guarded agent's is used.
    if (options.provider_name) {
        const auto providers = config.find("provider_models");
        std::string by_provider =
            providers != config.end() && providers->is_object() ? text_member(*providers, *options.provider_name) : "";
        if (!by_provider.empty()) model = by_provider;
    }
    if (!model) {
        std::string configured = text_member(config, "model");
        if (!configured.empty()) model = configured;
    }
    std::vector<GuardrailCallable> out;
    out.push_back(make_scope_guardrail(std::string(core::pytext::strip(about)), model));
    return out;
}

GuardrailCallable make_scope_guardrail(std::string about, std::optional<std::string> model) {
    // The text is filled in once and shared, so copies of the guardrail function do not duplicate
    // it.
    auto instructions = std::make_shared<const std::string>(
        replace_all(std::string(SCOPE_CHECKER_INSTRUCTIONS), "{about}", about));
    // The coroutine reads its captures through the function object and takes its arguments by
    // reference, so all of these must outlive the awaited call.
    runtime::InputGuardrailFunction fn =
        [instructions, model](runtime::RunContextWrapper& context, const runtime::Agent& agent,
                              const runtime::Input& input) -> boost::asio::awaitable<runtime::GuardrailFunctionOutput> {
        std::string message = input.last_user_text();
        if (core::pytext::is_blank(message)) {
            co_return runtime::GuardrailFunctionOutput{
                .output_info = {{"is_in_scope", true}, {"reasoning", "Mensagem vazia: nada a verificar."}},
                .tripwire_triggered = false};
        }
        auto checker = std::make_shared<runtime::Agent>(runtime::Agent{
            .name = std::string(SCOPE_CHECKER_NAME),
            .instructions = *instructions,
            .model = model ? runtime::ModelRef(*model) : agent.model,
            .output_type = models::outputs::GuardrailValidationOutput::model_type(),
        });
        // Named locals across the co_await (GCC destroys brace-initialised temporaries of a
        // co_await expression twice).
        runtime::RunOptions run_options;
        // The checker gets a single turn to give its verdict.
        run_options.max_turns = 1;
        run_options.context = context.context;
        // The turn's model and provider override applies to the checker's call as to
        // every other model call of the turn.
        run_options.run_config = runtime::nested_run_config(context.run_config.get());
        auto pending = runtime::Runner::run(checker, runtime::Input(message), std::move(run_options));
        // Stays empty only when the content filter error below is caught; another exception leaves
        // the coroutine and no verdict is given.
        std::optional<runtime::RunResult> checked;
        try {
            checked.emplace(co_await std::move(pending));
        } catch (const runtime::ContentFilterError& e) {
            // Fails closed: the provider withheld the checker's reply, which says nothing
            // about the user's message.
            logger().warning("Scope guardrail of %r: the provider withheld the checker's reply (finish_reason %r); "
                             "treating the message as out of scope.",
                             agent.name, e.finish_reason);
        }
        if (!checked) {
            co_return runtime::GuardrailFunctionOutput{
                .output_info = {{"is_in_scope", false},
                                {"reasoning", "A verificação de escopo não retornou uma resposta válida."},
                                {"raw_output", nullptr}},
                .tripwire_triggered = true};
        }
        runtime::RunResult& result = *checked;
        // Tested before validation so that the log names the provider's refusal or cut-off as the
        // cause.
        if (result.refused || result.truncated) {
            logger().warning("Scope guardrail of %r: the checker's reply was %s by the provider; treating the message "
                             "as out of scope.",
                             agent.name, result.refused ? "refused" : "truncated");
            co_return runtime::GuardrailFunctionOutput{
                .output_info = {{"is_in_scope", false},
                                {"reasoning", "A verificação de escopo não retornou uma resposta válida."},
                                {"raw_output", result.final_output}},
                .tripwire_triggered = true};
        }
        // Both conditions are needed: the instance is dereferenced below to read the verdict.
        if (!result.final_output_validated || !result.final_output_instance) {
            logger().warning("Scope guardrail of %r: the checker's reply did not validate; treating the message as "
                             "out of scope.",
                             agent.name);
            co_return runtime::GuardrailFunctionOutput{
                .output_info = {{"is_in_scope", false},
                                {"reasoning", "A verificação de escopo não retornou uma resposta válida."},
                                {"raw_output", result.final_output}},
                .tripwire_triggered = true};
        }
        auto verdict = models::outputs::GuardrailValidationOutput::from_instance(*result.final_output_instance);
        if (!verdict.is_in_scope) {
            logger().info("Scope guardrail of %r tripped: %s", agent.name, verdict.reasoning);
        }
        co_return runtime::GuardrailFunctionOutput{.output_info = verdict.to_json(),
                                                   .tripwire_triggered = !verdict.is_in_scope};
    };
    return runtime::InputGuardrail{.guardrail_function = std::move(fn), .name = std::string(SCOPE_GUARDRAIL_NAME)};
}

}  // namespace vendrask::guardrails
