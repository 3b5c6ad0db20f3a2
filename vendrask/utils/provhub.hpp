// Model-provider clients: the process-wide default client and per-provider clients.
//
// Default client (get_async_client): chosen by the settings' `provider`
// (vendrask/config/settings.hpp):
//   "custom"  AsyncOpenAI with custom_api_key at custom_base_url, registered with the
//             agent runtime as its default client on Chat Completions;
//   "azure"   AsyncAzureOpenAI with azure_api_key, azure_api_endpoint, azure_api_version
//             (and azure_deployment_name as its deployment when set), registered likewise;
//   other     ("openai", and any unrecognised name) AsyncOpenAI with openai_api_key,
//             not registered with the runtime. An unrecognised non-empty name (say
//             "Custom") logs a WARNING on each such build, naming the value (unless it
//             does not look like a name: then only its length) and the provider used.
// The client is built once and shared until clear_client_cache() or rotate_credentials().
// Missing credentials raise core::RuntimeError (messages below) and cache nothing.
//
// Tracing policy, evaluated by the first get_async_client() after start or after a cache
// clear: for provider "azure" or "custom", unless VENDRASK_KEEP_OPENAI_TRACING is set
// ("1", "true" or "yes", trimmed, any case), the twelve TRACING_SWITCHES are written into
// the environment where absent and the runtime's tracing is switched off. It never
// switches anything back on.
//
// Per-provider clients (_get_provider_client, build_model_for_agent): one client per
// provider name, base address and key fingerprint, kept until clear_provider_clients().
// A native adapter registered in vendrask/providers/registry.hpp wins over AsyncOpenAI.
//
// Keys never appear in log lines, messages or cache keys: only their fingerprint (the first
// 16 hex characters of SHA-256). Logger: "vendrask.utils.provhub".
//
// Threads: any thread. The default client, the tracing flag and the per-provider map sit
//   behind one lock: concurrent first calls build one client (one per cache key for
//   per-provider clients), and a client handed out stays alive while its holder keeps it,
//   whatever clears or rotations happen meanwhile. A native adapter factory runs under the
//   lock of the per-provider map's builds and must not call back into this module.
#pragma once

#include "vendrask/config/settings.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::openai {
class AsyncOpenAI;
}
namespace vendrask::runtime {
class Model;
}

namespace vendrask::utils::provhub {

// "azure", "openai" or "custom".
using Provider = std::string;
// An AsyncOpenAI, an AsyncAzureOpenAI, or a native adapter (per-provider clients only).
using AsyncClient = std::shared_ptr<openai::AsyncOpenAI>;

// Environment switches written (only where absent, in this order) by the tracing policy.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TRACING_SWITCHES = {{
    {"OPENAI_TRACE_DISABLED", "true"},
    {"OPENAI_TRACING_DISABLED", "true"},
    {"OPENAI_TELEMETRY_DISABLED", "true"},
    {"OPENAI_TRACE", "false"},
    {"OPENAI_TELEMETRY", "false"},
    {"OPENAI_TRACE_ENABLED", "false"},
    {"OPENAI_TRACING_ENABLED", "false"},
    {"OPENAI_TELEMETRY_ENABLED", "false"},
    {"OPENAI_DISABLE_TRACING", "true"},
    {"OPENAI_DISABLE_TELEMETRY", "true"},
    {"AGENTS_TRACE_DISABLED", "true"},
    {"OPENAI_AGENTS_TRACE_DISABLED", "true"},
}};

// ---- default client ----

// The settings' provider when it is exactly "azure", "openai" or "custom"; else "openai".
Provider get_provider();

// The default client, built at the first call and the same object until the cache is
// cleared. core::RuntimeError on missing credentials:
//   "CUSTOM_BASE_URL não configurada." / "CUSTOM_API_KEY não configurada."
//   "Credenciais Azure OpenAI ausentes: " + the missing names (AZURE_API_KEY,
//       AZURE_API_ENDPOINT, AZURE_API_VERSION, in that order) joined by ", "
//   "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure."
AsyncClient get_async_client();

// Why a model call found no default client registered with the runtime, naming the
// configured provider and the call that creates its client; none when the runtime may
// fall back to the environment's OPENAI_API_KEY (provider "openai" with that key set).
// For "azure" and "custom" the fallback would send the turn to the OpenAI platform, so
// there is always a message:
//   "No model client is registered for the configured provider 'custom': call
//    vendrask::utils::provhub::get_async_client() before the first turn (it creates the
//    provider's client from the settings and registers it with the runtime)."
std::optional<std::string> _missing_client_message();
// Installs _missing_client_message as the runtime's missing-client check
// (runtime::set_missing_client_check). Every network construction calls it.
void _install_missing_client_check();

// Drops the default client and marks the tracing policy as not evaluated, so the next
// get_async_client() reads the settings anew. The runtime registration stays as it is.
void clear_client_cache();

// Assigns settings fields by name, in the order given, then clears the default client and
// logs INFO "Credentials rotated for fields: <names>" (never the values). A name the
// settings lack raises core::ValueError "Unknown config field: <name>"; fields assigned
// before it stay assigned, the cache stays and nothing is logged.
//     rotate_credentials({{"azure_api_key", key}, {"azure_api_endpoint", url}});
void rotate_credentials(const std::vector<std::pair<std::string, std::string>>& fields = {});

// Writes the TRACING_SWITCHES that are absent (a variable set to empty text counts as present).
void _disable_azure_tracing();
// Whether VENDRASK_KEEP_OPENAI_TRACING is set.
bool _keep_openai_tracing();
// The tracing policy (once per cache life; see above).
void _ensure_tracing_policy();

// ---- per-provider clients ----

// First 16 lower-case hex characters of the SHA-256 of the key's bytes.
std::string _api_key_fingerprint(std::string_view api_key);

// The cached client (or native adapter) for the configuration: key
// "<provider>::<base address or 'default'>::<key fingerprint>". core::RuntimeError
// "API key não encontrada para provider '<provider>'. Defina api_key no ProviderConfig ou
// a variável de ambiente <PROVIDER>_API_KEY." when the configuration gives no key (checked
// before the cache and the registry). The registry is asked on a cache miss only.
AsyncClient _get_provider_client(const config::settings::ProviderConfig& provider_config);

// A new runtime model for the configuration's model, bound (Chat Completions) to the
// cached client of _get_provider_client. The model remembers the provider's name (see
// provider_of_model).
std::shared_ptr<runtime::Model> build_model_for_agent(const config::settings::ProviderConfig& provider_config);

// The provider name a model of build_model_for_agent was built for; none for any other
// model. The instruction step (vendrask/optim/instructions.hpp) keys its look-up of
// optimised prompts by it, since the agent factories are given the model alone.
std::optional<std::string> provider_of_model(const runtime::Model& model);

// Drops every per-provider client. The default client is not touched.
void clear_provider_clients();

// Number of cached per-provider clients (for tests and diagnostics).
std::size_t provider_client_count();

}  // namespace vendrask::utils::provhub
