/*
 * Keeps one process-wide table from provider name to client factory. Registering, removing and
 * clearing change it under a single mutex. Resolving holds that mutex only for the lookup and then
 * runs its own copy of the factory.
 */
#include "vendrask/providers/registry.hpp"

#include "core/errors.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace vendrask::providers::registry {

namespace {

struct Registry {
    std::mutex mutex;
    // The transparent comparison lets a string_view be looked up without building a string first.
    std::map<std::string, NativeClientFactory, std::less<>> factories;
};

Registry& registry() {
    // Created on first use, and the language makes that first initialisation thread-safe.
    static Registry r;
    return r;
}

}  // namespace

void register_native_client(std::string provider, NativeClientFactory factory) {
    if (!factory) throw core::ValueError("register_native_client: the factory for provider '" + provider + "' is empty");
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories.insert_or_assign(std::move(provider), std::move(factory));
}

bool unregister_native_client(std::string_view provider) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(provider);
    if (it == r.factories.end()) return false;
    r.factories.erase(it);
    return true;
}

void clear_native_clients() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories.clear();
}

ClientPtr resolve_client_for_provider(const config::settings::ProviderConfig& provider_config) {
    NativeClientFactory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(provider_config.provider);
        if (it == r.factories.end()) return nullptr;
        // The copy keeps the callable alive if another thread, or the factory itself, replaces the
        // entry meanwhile.
        factory = it->second;
    }
    return factory(provider_config);
}

}  // namespace vendrask::providers::registry
