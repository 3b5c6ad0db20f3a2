#include "vendrask/config/settings.hpp"

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <atomic>
#include <utility>

namespace vendrask::config::settings {

namespace {

[[noreturn]] void unknown_field(std::string_view name) {
    throw core::ValueError("Unknown config field: " + std::string(name));
}

struct ConfigState {
    Settings settings;
    bool loaded = false;
    SettingsLoader loader;
};

ConfigState& state() {
    static ConfigState s;
    return s;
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
    if (!s.loaded) {
        s.settings = s.loader ? s.loader() : Settings::from_env();
        s.loaded = true;
    }
    return s.settings;
}

void reset_config() {
    state().loaded = false;
}

void set_settings_loader(SettingsLoader loader) {
    state().loader = std::move(loader);
    reset_config();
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
