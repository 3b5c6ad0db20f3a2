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
// set_settings_loader(); get_config() then loads the object's values with it instead.
//
// Threads: any thread. There is one process-wide settings object: get_config() always
//   gives it, so a reference taken once sees every later change (a rotation, a write
//   through another reference, a reload after reset_config()). Each field is read and
//   written under the object's own guard, so a reader on another thread never sees a field
//   half-written. Several fields read or written in one step hold the guard across it:
//       auto& settings = get_config();
//       auto guard = settings.lock();           // other threads wait; this one may nest
//       const std::string url = settings.custom_base_url, key = settings.custom_api_key;
//   (update_config() and config_snapshot() do this for you). While holding the guard, call
//   nothing else of the library (provhub takes its own lock, then this guard). A field
//   read gives a copy of the text; an assignment replaces the old text, which is released
//   at once.
//
// Secrets: nothing here logs or prints a field value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vendrask::config::settings {

class Settings;

// One text field of Settings: a value read and written under the owning object's guard.
// Reads give a copy (std::string), writes replace the text:
//     if (settings.provider == "azure") ...            // also != and with a std::string
//     std::string key = settings.azure_api_key;
//     std::string url = settings.custom_base_url + "/v1";
//     std::cout << settings.provider;
//     settings.custom_base_url = "http://x";
// Every read, these included, copies the text under the guard and works on the copy. A
// field never converts to std::string_view or const char*: those would point into a text
// another thread may replace.
class SettingField {
public:
    SettingField(const SettingField&) = delete;
    // Copies the other field's value (the owner stays this field's own object).
    SettingField& operator=(const SettingField& other);
    SettingField& operator=(std::string value);

    std::string value() const;
    operator std::string() const { return value(); }
    bool empty() const;

    friend bool operator==(const SettingField& field, std::string_view text);
    friend bool operator==(const SettingField& a, const SettingField& b);

    // A copy of the value joined with the other text.
    friend std::string operator+(const SettingField& field, std::string_view text);
    friend std::string operator+(std::string_view text, const SettingField& field);
    friend std::string operator+(const SettingField& field, char c);
    friend std::string operator+(char c, const SettingField& field);
    friend std::string operator+(const SettingField& a, const SettingField& b);

    // Writes a copy of the value (the guard is not held while the stream writes).
    friend std::ostream& operator<<(std::ostream& out, const SettingField& field);

private:
    friend class Settings;
    SettingField(std::recursive_mutex& guard, std::string value) : guard_(&guard), value_(std::move(value)) {}

    std::recursive_mutex* guard_;
    std::string value_;
};

class Settings {
    // Declared before the fields, which point at it.
    mutable std::recursive_mutex guard_;

public:
    SettingField provider{guard_, "openai"};
    SettingField openai_api_key{guard_, ""};
    SettingField azure_api_key{guard_, ""};
    SettingField azure_api_endpoint{guard_, ""};
    SettingField azure_api_version{guard_, ""};
    SettingField azure_deployment_name{guard_, ""};
    SettingField custom_base_url{guard_, ""};
    SettingField custom_api_key{guard_, ""};
    SettingField default_model{guard_, ""};
    SettingField application_insights_connection_string{guard_, ""};
    // Model-family dialect of agents' instructions ("gpt", "claude", "gemini", "grok",
    // "llama"; see vendrask/prompts/dialect/transforms.hpp), applied when agents are built.
    SettingField prompt_dialect{guard_, "gpt"};

    // The field names, in declaration order.
    static constexpr std::array<std::string_view, 11> FIELD_NAMES = {
        "provider",        "openai_api_key",  "azure_api_key", "azure_api_endpoint",
        "azure_api_version", "azure_deployment_name", "custom_base_url", "custom_api_key",
        "default_model",   "application_insights_connection_string", "prompt_dialect"};

    Settings() = default;
    // A copy has a guard of its own; its values are taken in one step under the other's.
    Settings(const Settings& other);
    // Takes the other's values in one step and writes them in one step.
    Settings& operator=(const Settings& other);

    // Every field from its environment variable (unset: the default above; set, even to
    // an empty text: the value as it stands).
    static Settings from_env();
    // The environment variable of a field: its name in upper case.
    static std::string env_name(std::string_view field);

    // Holds the object's guard until the lock is destroyed: the reads and writes this
    // thread makes meanwhile form one step for every other thread. Recursive.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const;

    // Whether the object has a field of that name (exact, case-sensitive).
    bool has_field(std::string_view name) const;
    // The field's value; core::ValueError "Unknown config field: <name>" for another name.
    std::string get_field(std::string_view name) const;
    // Assigns the field; core::ValueError "Unknown config field: <name>" for another name.
    void set_field(std::string_view name, std::string value);

private:
    const SettingField* field_ptr(std::string_view name) const;
};

// Builds the settings object; may throw (the error then reaches get_config()'s caller).
using SettingsLoader = std::function<Settings()>;

// The process-wide settings object, loaded at the first call (with the registered loader,
// else Settings::from_env(); the loader runs without any lock held). A load that throws
// leaves it unloaded and the next call tries again. Always the same object, valid for the
// life of the process.
Settings& get_config();
// A copy of the current settings, taken in one step (loaded as get_config() does).
Settings config_snapshot();
// Assigns one field of the process-wide settings; core::ValueError "Unknown config field:
// <name>" (nothing changes) for a name the settings lack.
void set_config_field(std::string_view name, std::string value);
// Applies `change` to a copy of the settings and writes the copy back, all under the
// object's guard, so that several fields change together. When `change` throws, nothing
// changes and the error reaches the caller. `change` must not call into the library.
void update_config(const std::function<void(Settings&)>& change);
// Drops the loaded values (the fields go back to their defaults): the next get_config()
// loads them anew into the same object.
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
