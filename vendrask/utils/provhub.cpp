#include "vendrask/utils/provhub.hpp"

#include "agents/openai_provider.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "openai/client.hpp"
#include "vendrask/config.hpp"
#include "vendrask/providers/registry.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace vendrask::utils::provhub {

namespace {

core::logging::Logger& log() {
    static core::logging::Logger& logger = core::logging::get_logger("vendrask.utils.provhub");
    return logger;
}

struct State {
    // Guards default_client and tracing_configured (the default client's whole build, so
    // that concurrent first calls build one client).
    std::mutex default_mutex;
    AsyncClient default_client;
    bool tracing_configured = false;
    // Guards provider_clients (lookups and inserts; held briefly).
    std::mutex map_mutex;
    std::map<std::string, AsyncClient, std::less<>> provider_clients;
    // Held while a missing per-provider client is built, so that concurrent first calls for
    // one key build one client. Recursive: a factory may need a client of another key.
    std::recursive_mutex build_mutex;
};

State& state() {
    static State s;
    return s;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Registers the client as the runtime's default, on Chat Completions.
void register_with_runtime(const AsyncClient& client) {
    runtime::set_default_openai_client(client);
    runtime::set_default_openai_api("chat_completions");
}

AsyncClient build_custom_client(const config::Settings& settings) {
    if (settings.custom_base_url.empty()) throw core::RuntimeError("CUSTOM_BASE_URL não configurada.");
    if (settings.custom_api_key.empty()) throw core::RuntimeError("CUSTOM_API_KEY não configurada.");
    auto client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = settings.custom_api_key, .base_url = settings.custom_base_url});
    register_with_runtime(client);
    return client;
}

AsyncClient build_azure_client(const config::Settings& settings) {
    std::vector<std::string> missing;
    if (settings.azure_api_key.empty()) missing.emplace_back("AZURE_API_KEY");
    if (settings.azure_api_endpoint.empty()) missing.emplace_back("AZURE_API_ENDPOINT");
    if (settings.azure_api_version.empty()) missing.emplace_back("AZURE_API_VERSION");
    if (!missing.empty()) throw core::RuntimeError("Credenciais Azure OpenAI ausentes: " + join(missing, ", "));
    auto client = std::make_shared<openai::AsyncAzureOpenAI>(openai::AzureClientOptions{
        .api_key = settings.azure_api_key,
        .azure_endpoint = settings.azure_api_endpoint,
        .api_version = settings.azure_api_version,
    });
    if (!settings.azure_deployment_name.empty()) client->azure_deployment = settings.azure_deployment_name;
    register_with_runtime(client);
    // This client carries no trace facility of its own, so there is nothing to switch off.
    return client;
}

AsyncClient build_openai_client(const config::Settings& settings) {
    if (settings.openai_api_key.empty()) {
        throw core::RuntimeError("OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure.");
    }
    return std::make_shared<openai::AsyncOpenAI>(openai::ClientOptions{.api_key = settings.openai_api_key});
}

}  // namespace

// ---- default client ----

namespace {

// The provider a configured name selects: an unknown name means "openai".
Provider provider_of(const std::string& provider) {
    if (provider == "azure" || provider == "openai" || provider == "custom") return provider;
    return "openai";
}

// A configured provider name fit to be shown in a log: short and of name characters only.
// Anything else (a key pasted into the wrong variable, say) is described, never shown.
std::string shown_provider_name(const std::string& configured) {
    constexpr std::size_t MAX_SHOWN = 32;
    bool plain = configured.size() <= MAX_SHOWN;
    for (char c : configured) {
        const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '_' || c == '.' || c == ' ';
        if (!name_char) plain = false;
    }
    if (plain) return core::pytext::repr_text(configured);
    return "of " + std::to_string(configured.size()) + " characters (not shown)";
}

// An unrecognised provider name falls back to openai; the host hears of it, since the
// tenant's messages then go to the openai address with OPENAI_API_KEY.
void warn_unknown_provider(const std::string& configured, const Provider& used) {
    if (configured.empty() || configured == used) return;
    log().warning("Unknown provider %s in the settings (PROVIDER): using provider '%s'; the known providers are "
                  "'openai', 'azure' and 'custom'",
                  shown_provider_name(configured), used);
}

}  // namespace

Provider get_provider() { return provider_of(config::get_config().provider); }

std::optional<std::string> _missing_client_message() {
    const Provider provider = get_provider();
    if (provider == "openai") {
        const auto key = core::env::get("OPENAI_API_KEY");
        if (key && !core::pytext::is_blank(*key)) return std::nullopt;
        return "No model client is registered for the configured provider 'openai': call "
               "vendrask::runtime::set_default_openai_client(vendrask::utils::provhub::get_async_client()) before "
               "the first turn, or set OPENAI_API_KEY.";
    }
    return "No model client is registered for the configured provider '" + provider +
           "': call vendrask::utils::provhub::get_async_client() before the first turn (it creates the provider's "
           "client from the settings and registers it with the runtime).";
}

void _install_missing_client_check() { runtime::set_missing_client_check(&_missing_client_message); }

void _disable_azure_tracing() {
    for (const auto& [name, value] : TRACING_SWITCHES) core::env::set_default(name, value);
}

bool _keep_openai_tracing() {
    return core::env::flag("VENDRASK_KEEP_OPENAI_TRACING");
}

namespace {

// The tracing policy for the configured provider; call with default_mutex held.
void ensure_tracing_policy_locked(State& s, const std::string& provider) {
    if (s.tracing_configured) return;
    if ((provider == "azure" || provider == "custom") && !_keep_openai_tracing()) {
        _disable_azure_tracing();
        try {
            runtime::set_tracing_disabled(true);
            log().info("openai-agents tracing disabled (provider=%s)", provider);
        } catch (const std::exception&) {
            log().exception("failed to disable openai-agents tracing");
        }
    }
    s.tracing_configured = true;
}

}  // namespace

void _ensure_tracing_policy() {
    State& s = state();
    std::lock_guard lock(s.default_mutex);
    ensure_tracing_policy_locked(s, config::get_config().provider);
}

AsyncClient get_async_client() {
    State& s = state();
    std::lock_guard lock(s.default_mutex);
    if (s.default_client) return s.default_client;
    // The settings object itself, read now (nothing of it is kept between calls).
    const config::Settings& settings = config::get_config();
    // The fields of one build, the provider that sets the tracing policy included, are
    // read in one step: a write through another reference on another thread comes
    // before or after it, never between two of its fields.
    auto settings_guard = settings.lock();
    const std::string configured = settings.provider;
    ensure_tracing_policy_locked(s, configured);
    const Provider provider = provider_of(configured);
    warn_unknown_provider(configured, provider);
    AsyncClient client;
    if (provider == "custom") {
        client = build_custom_client(settings);
    } else if (provider == "azure") {
        client = build_azure_client(settings);
    } else {
        client = build_openai_client(settings);
    }
    s.default_client = client;
    return client;
}

void clear_client_cache() {
    State& s = state();
    std::lock_guard lock(s.default_mutex);
    s.default_client.reset();
    s.tracing_configured = false;
}

void rotate_credentials(const std::vector<std::pair<std::string, std::string>>& fields) {
    State& s = state();
    std::vector<std::string> names;
    names.reserve(fields.size());
    {
        // Under the default client's lock: no client is built from a half-rotated set.
        std::lock_guard lock(s.default_mutex);
        config::Settings& settings = config::get_config();
        // Other readers see the fields change in one step. An unknown name throws from
        // set_field; the fields before it stay assigned, the cache stays.
        auto settings_guard = settings.lock();
        for (const auto& [name, value] : fields) {
            settings.set_field(name, value);
            names.push_back(name);
        }
        s.default_client.reset();
        s.tracing_configured = false;
    }
    log().info("Credentials rotated for fields: %s", join(names, ", "));
}

// ---- per-provider clients ----

std::string _api_key_fingerprint(std::string_view api_key) {
    return openai::api_key_fingerprint(api_key);
}

AsyncClient _get_provider_client(const config::settings::ProviderConfig& provider_config) {
    const std::optional<std::string> base_url = provider_config.get_base_url();
    const std::optional<std::string> api_key = provider_config.get_api_key();
    if (!api_key || api_key->empty()) {
        throw core::RuntimeError("API key não encontrada para provider '" + provider_config.provider +
                                 "'. Defina api_key no ProviderConfig ou a variável de ambiente " +
                                 core::pytext::upper(provider_config.provider) + "_API_KEY.");
    }
    const bool has_base_url = base_url && !base_url->empty();
    const std::string fingerprint = _api_key_fingerprint(*api_key);
    const std::string cache_key =
        provider_config.provider + "::" + (has_base_url ? *base_url : std::string("default")) + "::" + fingerprint;

    State& s = state();
    auto cached = [&]() -> AsyncClient {
        std::lock_guard lock(s.map_mutex);
        auto it = s.provider_clients.find(cache_key);
        return it == s.provider_clients.end() ? nullptr : it->second;
    };
    auto store = [&](AsyncClient client) {
        std::lock_guard lock(s.map_mutex);
        // An entry is never replaced: if one appeared meanwhile, it is the one handed out.
        return s.provider_clients.emplace(cache_key, std::move(client)).first->second;
    };
    if (AsyncClient client = cached()) return client;

    std::lock_guard build(s.build_mutex);
    if (AsyncClient client = cached()) return client;   // built while this call waited
    if (AsyncClient adapter = providers::registry::resolve_client_for_provider(provider_config)) {
        AsyncClient stored = store(std::move(adapter));
        log().info("Using native adapter for provider '%s'", provider_config.provider);
        return stored;
    }
    openai::ClientOptions options{.api_key = *api_key};
    if (has_base_url) options.base_url = *base_url;
    AsyncClient stored = store(std::make_shared<openai::AsyncOpenAI>(std::move(options)));
    log().info("Created AsyncOpenAI client for provider '%s' (base_url=%s, key_fp=%s)", provider_config.provider,
               base_url, fingerprint);
    return stored;
}

namespace {

// The Chat Completions model of an agent with its own provider, labelled with that
// provider's name; it sends exactly what its base sends.
class ProviderChatModel final : public runtime::OpenAIChatCompletionsModel {
public:
    ProviderChatModel(std::string model, AsyncClient client, std::string provider)
        : OpenAIChatCompletionsModel(std::move(model), std::move(client)), provider_(std::move(provider)) {}
    const std::string& provider() const { return provider_; }

private:
    std::string provider_;
};

}  // namespace

std::shared_ptr<runtime::Model> build_model_for_agent(const config::settings::ProviderConfig& provider_config) {
    AsyncClient client = _get_provider_client(provider_config);
    // The model name as the runtime's provider would take it (empty: its default model).
    std::string model = !provider_config.model.empty() ? provider_config.model : runtime::get_default_model_name();
    return std::make_shared<ProviderChatModel>(std::move(model), std::move(client), provider_config.provider);
}

std::optional<std::string> provider_of_model(const runtime::Model& model) {
    if (const auto* labelled = dynamic_cast<const ProviderChatModel*>(&model)) return labelled->provider();
    return std::nullopt;
}

void clear_provider_clients() {
    State& s = state();
    std::map<std::string, AsyncClient, std::less<>> dropped;
    {
        std::lock_guard lock(s.map_mutex);
        dropped.swap(s.provider_clients);
    }
    // The clients this map held are released here, outside the lock; holders keep theirs.
}

std::size_t provider_client_count() {
    State& s = state();
    std::lock_guard lock(s.map_mutex);
    return s.provider_clients.size();
}

}  // namespace vendrask::utils::provhub
