// Process-wide settings read from the environment, and one agent's provider setting.
//
//     auto& settings = vendrask::config::settings::get_config();
//     if (settings.provider == "azure") ...
//     settings.set_field("openai_api_key", new_key);      // by name, at run time
//
// Every field is text; an empty text means "not set". Each field is read from the
// environment variable of the same name in upper case, once, when get_config() is first
// called (or after reset_config()):
//
//     field                                   variable                                default
//     provider                                PROVIDER                                "openai"
//     openai_api_key                          OPENAI_API_KEY                          empty
//     azure_api_key                           AZURE_API_KEY                           empty
//     azure_api_endpoint                      AZURE_API_ENDPOINT                      empty
//     azure_api_version                       AZURE_API_VERSION                       empty
//     azure_deployment_name                   AZURE_DEPLOYMENT_NAME                   empty
//     custom_base_url                         CUSTOM_BASE_URL                         empty
//     custom_api_key                          CUSTOM_API_KEY                          empty
//     default_model                           DEFAULT_MODEL                           empty (the runtime's default)
//     application_insights_connection_string  APPLICATION_INSIGHTS_CONNECTION_STRING  empty
//     prompt_dialect                          PROMPT_DIALECT                          "gpt" (instructions unchanged)
//
// A host that keeps its settings elsewhere (a secret store) registers a loader with
// set_settings_loader(); get_config() then builds the object with it instead.
//
// Threads: any thread. The process-wide settings are published as whole objects: a change
//   made at run time (set_config_field, update_config, provhub's rotate_credentials) copies
//   the current object, changes the copy and publishes it, so a reader never sees a field
//   half-written and a reference from get_config() stays valid (every published object is
//   kept for the life of the process; it is a few hundred bytes per change). Writing a field
//   through the reference itself is for set-up before other threads use the library.
//
// Secrets: nothing here logs or prints a field value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::config::settings {

class Settings {
public:
    std::string provider = "openai";
    std::string openai_api_key;
    std::string azure_api_key;
    std::string azure_api_endpoint;
    std::string azure_api_version;
    std::string azure_deployment_name;
    std::string custom_base_url;
    std::string custom_api_key;
    std::string default_model;
    std::string application_insights_connection_string;
    // Model-family dialect of agents' instructions ("gpt", "claude", "gemini", "grok",
    // "llama"; see vendrask/prompts/dialect/transforms.hpp), applied when agents are built.
    std::string prompt_dialect = "gpt";

    // The field names, in declaration order.
    static constexpr std::array<std::string_view, 11> FIELD_NAMES = {
        "provider",        "openai_api_key",  "azure_api_key", "azure_api_endpoint",
        "azure_api_version", "azure_deployment_name", "custom_base_url", "custom_api_key",
        "default_model",   "application_insights_connection_string", "prompt_dialect"};

    // Every field from its environment variable (unset: the default above; set, even to
    // an empty text: the value as it stands).
    static Settings from_env();
    // The environment variable of a field: its name in upper case.
    static std::string env_name(std::string_view field);

    // Whether the object has a field of that name (exact, case-sensitive).
    bool has_field(std::string_view name) const;
    // The field's value; core::ValueError "Unknown config field: <name>" for another name.
    const std::string& get_field(std::string_view name) const;
    // Assigns the field; core::ValueError "Unknown config field: <name>" for another name.
    void set_field(std::string_view name, std::string value);

private:
    std::string* field_ptr(std::string_view name);
};

// Builds the settings object; may throw (the error then reaches get_config()'s caller).
using SettingsLoader = std::function<Settings()>;

// The current process-wide settings object, loaded at the first call (with the registered
// loader, else Settings::from_env(); the loader runs without any lock held). A load that
// throws leaves it unloaded and the next call tries again. The object stays valid for the
// life of the process; after a run-time change, get_config() returns the new object.
Settings& get_config();
// A copy of the current settings (loaded as get_config() does).
Settings config_snapshot();
// Assigns one field of the process-wide settings and publishes the result; core::ValueError
// "Unknown config field: <name>" (nothing changes) for a name the settings lack.
void set_config_field(std::string_view name, std::string value);
// Applies `change` to a copy of the current settings and publishes the copy, all under one
// lock, so that several fields change together. When `change` throws, nothing is published
// and the error reaches the caller. `change` must not call back into this module.
void update_config(const std::function<void(Settings&)>& change);
// Drops the loaded values: the next get_config() loads them anew (into a new object;
// references taken earlier stay valid and keep the old values).
void reset_config();
// Registers the loader (an empty function: back to the environment) and reset_config()s.
void set_settings_loader(SettingsLoader loader);

// One agent's provider setting (read from a client's provider file by the template
// loaders, or made by the host).
struct ProviderConfig {
    std::string provider;                     // provider name, e.g. "openai", "azure", "groq"
    std::string model;                        // model name for that provider
    std::optional<std::string> base_url;      // none or empty: the client's default address
    std::optional<std::string> api_key;       // the key itself; prefer api_key_env
    std::optional<std::string> api_key_env;   // variable holding the key; none or empty: <PROVIDER>_API_KEY

    // base_url as it stands (none, empty or an address).
    std::optional<std::string> get_base_url() const;
    // api_key when non-empty; else the value of the variable named by api_key_env (or,
    // when that is none or empty, of the provider name upper-cased followed by
    // "_API_KEY") when non-empty; else none.
    std::optional<std::string> get_api_key() const;
    // The variable get_api_key() consults.
    std::string api_key_env_name() const;
};

// Counts one constructed network. Called by every network construction; never throws.
// Thread-safe (an atomic counter).
void _register_network_built();
// Networks constructed since the process started (or since reset_networks_built()).
std::int64_t networks_built();
// Back to zero, for tests.
void reset_networks_built();

}  // namespace vendrask::config::settings
