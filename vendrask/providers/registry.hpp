// Native client adapters for model providers.
//
// A host that has its own client for a provider (one that does not speak the OpenAI
// Chat Completions protocol over HTTP, for example) registers a factory for that
// provider name; the per-provider clients of vendrask/utils/provhub.hpp then use what
// the factory returns instead of an AsyncOpenAI client. An adapter is an
// openai::AsyncOpenAI subclass made through the protected constructor
// AsyncOpenAI(NoEndpoint) (no key, no connection pool) that overrides
// send_chat_completion, so it serves the agent runtime wherever an OpenAI-compatible
// client is expected and reads each request where the runtime keeps it, without a copy
// (see openai/client.hpp).
//
//     registry::register_native_client("acme", [](const config::ProviderConfig& cfg) {
//         return std::make_shared<AcmeAdapter>(cfg);
//     });
//
// Nothing is registered by default, so every provider gets none.
//
// Threads: any thread; the factories sit behind a lock, and a factory runs without it.
#pragma once

#include "vendrask/config/settings.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vendrask::openai {
class AsyncOpenAI;
}

namespace vendrask::providers::registry {

using ClientPtr = std::shared_ptr<openai::AsyncOpenAI>;
// Makes the adapter for a configuration; may return null (no adapter for this one) or throw.
using NativeClientFactory = std::function<ClientPtr(const config::settings::ProviderConfig&)>;

// Registers (or replaces) the factory for a provider name (exact, case-sensitive).
// core::ValueError for an empty factory.
void register_native_client(std::string provider, NativeClientFactory factory);
// Removes it; false when none was registered.
bool unregister_native_client(std::string_view provider);
// Removes every factory.
void clear_native_clients();

// The adapter the registered factory gives for the configuration's provider, or null
// when no factory is registered for it (or the factory gives null). The factory's
// errors reach the caller. The factory is called without the registry's lock held.
ClientPtr resolve_client_for_provider(const config::settings::ProviderConfig& provider_config);

}  // namespace vendrask::providers::registry
