#include "vendrask/config/settings.hpp"

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vendrask::config::settings {

namespace {

[[noreturn]] void unknown_field(std::string_view name) {
    throw core::ValueError("Unknown config field: " + std::string(name));
}

struct ConfigState {
    std::mutex mutex;
    // The published object; null until loaded (or after reset_config()).
    std::atomic<Settings*> current{nullptr};
    // Every object ever published, so that references handed out stay valid.
    std::vector<std::unique_ptr<Settings>> published;
    SettingsLoader loader;
};

ConfigState& state() {
    static ConfigState s;
    return s;
}

// Publishes `settings` as the current object. Call with the state's mutex held.
Settings& publish_locked(ConfigState& s, Settings settings) {
    s.published.push_back(std::make_unique<Settings>(std::move(settings)));
    Settings* fresh = s.published.back().get();
    s.current.store(fresh, std::memory_order_release);
    return *fresh;
}

// The current object, loading it first when needed; returns with `lock` held.
Settings& current_locked(ConfigState& s, std::unique_lock<std::mutex>& lock) {
    while (true) {
        if (Settings* current = s.current.load(std::memory_order_acquire)) return *current;
        SettingsLoader loader = s.loader;
        lock.unlock();
        // The loader may be slow (a secret store) or call back into this module: run it
        // without the lock. When two threads load at once the first to publish wins.
        Settings loaded = loader ? loader() : Settings::from_env();
        lock.lock();
        if (s.current.load(std::memory_order_acquire) == nullptr) return publish_locked(s, std::move(loaded));
    }
}

std::atomic<std::int64_t>& built_counter() {
    static std::atomic<std::int64_t> counter{0};
    return counter;
}

}  // namespace

std::string Settings::env_name(std::string_view field) {
    std::string name(field);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

Settings Settings::from_env() {
    Settings s;
    for (std::string_view field : FIELD_NAMES) {
        if (auto value = core::env::get(env_name(field))) *s.field_ptr(field) = std::move(*value);
    }
    return s;
}

std::string* Settings::field_ptr(std::string_view name) {
    if (name == "provider") return &provider;
    if (name == "openai_api_key") return &openai_api_key;
    if (name == "azure_api_key") return &azure_api_key;
    if (name == "azure_api_endpoint") return &azure_api_endpoint;
    if (name == "azure_api_version") return &azure_api_version;
    if (name == "azure_deployment_name") return &azure_deployment_name;
    if (name == "custom_base_url") return &custom_base_url;
    if (name == "custom_api_key") return &custom_api_key;
    if (name == "default_model") return &default_model;
    if (name == "application_insights_connection_string") return &application_insights_connection_string;
    if (name == "prompt_dialect") return &prompt_dialect;
    return nullptr;
}

bool Settings::has_field(std::string_view name) const {
    return const_cast<Settings*>(this)->field_ptr(name) != nullptr;
}

const std::string& Settings::get_field(std::string_view name) const {
    const std::string* field = const_cast<Settings*>(this)->field_ptr(name);
    if (!field) unknown_field(name);
    return *field;
}

void Settings::set_field(std::string_view name, std::string value) {
    std::string* field = field_ptr(name);
    if (!field) unknown_field(name);
    *field = std::move(value);
}

Settings& get_config() {
    ConfigState& s = state();
    if (Settings* current = s.current.load(std::memory_order_acquire)) return *current;
    std::unique_lock lock(s.mutex);
    return current_locked(s, lock);
}

Settings config_snapshot() {
    ConfigState& s = state();
    std::unique_lock lock(s.mutex);
    return current_locked(s, lock);
}

void update_config(const std::function<void(Settings&)>& change) {
    ConfigState& s = state();
    std::unique_lock lock(s.mutex);
    Settings copy = current_locked(s, lock);
    change(copy);
    publish_locked(s, std::move(copy));
}

void set_config_field(std::string_view name, std::string value) {
    update_config([&](Settings& settings) { settings.set_field(name, std::move(value)); });
}

void reset_config() {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    s.current.store(nullptr, std::memory_order_release);
}

void set_settings_loader(SettingsLoader loader) {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    s.loader = std::move(loader);
    s.current.store(nullptr, std::memory_order_release);
}

std::optional<std::string> ProviderConfig::get_base_url() const {
    return base_url;
}

std::string ProviderConfig::api_key_env_name() const {
    if (api_key_env && !api_key_env->empty()) return *api_key_env;
    return core::pytext::upper(provider) + "_API_KEY";
}

std::optional<std::string> ProviderConfig::get_api_key() const {
    if (api_key && !api_key->empty()) return api_key;
    auto value = core::env::get(api_key_env_name());
    if (value && !value->empty()) return value;
    return std::nullopt;
}

void _register_network_built() {
    built_counter().fetch_add(1, std::memory_order_relaxed);
}

std::int64_t networks_built() {
    return built_counter().load(std::memory_order_relaxed);
}

void reset_networks_built() {
    built_counter().store(0, std::memory_order_relaxed);
}

}  // namespace vendrask::config::settings
