/*
 * Loads one settings object on demand and lets threads read and change it in place. Two parallel
 * arrays turn field names into members; they serve loading from the environment, access by name
 * and whole-object copying. get_config() fills the object through a registered loader or the
 * environment, and the reset functions clear the loaded flag so that the next call loads again. A
 * mutex covers the loading state, while each settings object guards its own texts; where both are
 * held, the mutex is taken first. Provider key lookup and the network counter stand apart from
 * that object.
 */
#include "vendrask/config/settings.hpp"

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <ostream>
#include <utility>

namespace vendrask::config::settings {

namespace {

[[noreturn]] void unknown_field(std::string_view name) {
    throw core::ValueError("Unknown config field: " + std::string(name));
}

// The fields in FIELD_NAMES order.
constexpr std::array<SettingField Settings::*, Settings::FIELD_NAMES.size()> FIELD_MEMBERS = {
    &Settings::provider,          &Settings::openai_api_key,        &Settings::azure_api_key,
    &Settings::azure_api_endpoint, &Settings::azure_api_version,    &Settings::azure_deployment_name,
    &Settings::custom_base_url,   &Settings::custom_api_key,        &Settings::default_model,
    &Settings::application_insights_connection_string, &Settings::prompt_dialect};

struct ConfigState {
    // Guards `loaded` changes and `loader`; never held while a loader runs.
    std::mutex mutex;
    std::atomic<bool> loaded{false};
    SettingsLoader loader;
    // The one process-wide object.
    Settings object;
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

// Only ASCII letters change, whatever the locale; underscores and other bytes pass through, so
// "custom_api_key" gives "CUSTOM_API_KEY".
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
        // An unset variable skips the write and so leaves the constructor's default. The names
        // come from FIELD_NAMES itself, so set_field() finds each one.
        if (auto value = core::env::get(env_name(field))) s.set_field(field, std::move(*value));
    }
    return s;
}

// ---- one field ----

SettingField& SettingField::operator=(const SettingField& other) {
    // value() copies under the other field's guard and releases it before the text assignment
    // takes this one's, so the two guards are not held together.
    if (this != &other) *this = other.value();
    return *this;
}

SettingField& SettingField::operator=(std::string value) {
    {
        std::lock_guard lock(*guard_);
        value_.swap(value);
    }
    // `value` now holds the old text; it is released here, outside the guard.
    return *this;
}

std::string SettingField::value() const {
    std::lock_guard lock(*guard_);
    return value_;
}

bool SettingField::empty() const {
    std::lock_guard lock(*guard_);
    return value_.empty();
}

bool operator==(const SettingField& field, std::string_view text) {
    std::lock_guard lock(*field.guard_);
    return field.value_ == text;
}

// The right side is copied first and its guard released, then the left side is compared under its
// own guard.
bool operator==(const SettingField& a, const SettingField& b) {
    return a == std::string_view(b.value());
}

std::string operator+(const SettingField& field, std::string_view text) {
    std::string out = field.value();
    out += text;
    return out;
}

std::string operator+(std::string_view text, const SettingField& field) {
    std::string value = field.value();
    std::string out;
    out.reserve(text.size() + value.size());
    out += text;
    out += value;
    return out;
}

std::string operator+(const SettingField& field, char c) {
    std::string out = field.value();
    out += c;
    return out;
}

std::string operator+(char c, const SettingField& field) {
    std::string out(1, c);
    out += field.value();
    return out;
}

std::string operator+(const SettingField& a, const SettingField& b) {
    std::string out = a.value();
    out += b.value();
    return out;
}

std::ostream& operator<<(std::ostream& out, const SettingField& field) {
    const std::string value = field.value();
    return out << value;
}

// ---- the object ----

Settings::Settings(const Settings& other) : Settings() {
    *this = other;
}

Settings& Settings::operator=(const Settings& other) {
    if (this == &other) return *this;
    // Taken in one step, then written in one step; never both guards at once, so two
    // objects assigned to each other on two threads cannot deadlock.
    std::array<std::string, FIELD_MEMBERS.size()> values;
    {
        auto guard = other.lock();
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = (other.*FIELD_MEMBERS[i]).value_;
    }
    // Copying, which may throw, is finished by now; the swaps cannot fail halfway. The old texts
    // end up in `values`, which was declared before this guard and is therefore destroyed after
    // the guard is released.
    auto guard = lock();
    for (std::size_t i = 0; i < values.size(); ++i) (this->*FIELD_MEMBERS[i]).value_.swap(values[i]);
    return *this;
}

std::unique_lock<std::recursive_mutex> Settings::lock() const {
    return std::unique_lock(guard_);
}

// Relies on FIELD_NAMES and FIELD_MEMBERS having the same order: index 0 is "provider" in both. A
// new field must go to the same position in each.
const SettingField* Settings::field_ptr(std::string_view name) const {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
        if (FIELD_NAMES[i] == name) return &(this->*FIELD_MEMBERS[i]);
    }
    return nullptr;
}

bool Settings::has_field(std::string_view name) const {
    return field_ptr(name) != nullptr;
}

std::string Settings::get_field(std::string_view name) const {
    const SettingField* field = field_ptr(name);
    if (!field) unknown_field(name);
    return field->value();
}

void Settings::set_field(std::string_view name, std::string value) {
    const SettingField* field = field_ptr(name);
    if (!field) unknown_field(name);
    *const_cast<SettingField*>(field) = std::move(value);
}

// ---- the process-wide object ----

Settings& get_config() {
    ConfigState& s = state();
    // The acquire pairs with the release store below: a thread that sees true also sees the values
    // written before it.
    if (s.loaded.load(std::memory_order_acquire)) return s.object;
    std::unique_lock lock(s.mutex);
    while (!s.loaded.load(std::memory_order_relaxed)) {
        // Copied under the mutex because set_settings_loader() may replace the stored one while
        // this copy runs.
        SettingsLoader loader = s.loader;
        lock.unlock();
        // The loader may be slow (a secret store) or call back into this module: run it
        // without the lock. When two threads load at once the first to finish wins.
        Settings loaded = loader ? loader() : Settings::from_env();
        lock.lock();
        if (!s.loaded.load(std::memory_order_relaxed)) {
            // Assigned into the existing object, so references already given out stay valid, and
            // done before the flag is set. A thread that finds the flag already set drops its own
            // result.
            s.object = loaded;
            s.loaded.store(true, std::memory_order_release);
        }
    }
    return s.object;
}

Settings config_snapshot() {
    return Settings(get_config());
}

void update_config(const std::function<void(Settings&)>& change) {
    // Loading is complete and its mutex released before the guard is taken; taking the guard first
    // would reverse the order reset_config() uses.
    Settings& current = get_config();
    auto guard = current.lock();
    // The copy constructor locks the same guard again, which works because the mutex is recursive.
    // If `change` throws, the final assignment is not reached.
    Settings copy(current);
    change(copy);
    current = copy;
}

void set_config_field(std::string_view name, std::string value) {
    get_config().set_field(name, std::move(value));
}

void reset_config() {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    s.loaded.store(false, std::memory_order_release);
    s.object = Settings();
}

void set_settings_loader(SettingsLoader loader) {
    ConfigState& s = state();
    std::lock_guard lock(s.mutex);
    s.loader = std::move(loader);
    s.loaded.store(false, std::memory_order_release);
    s.object = Settings();
}

std::optional<std::string> ProviderConfig::get_base_url() const {
    return base_url;
}

std::string ProviderConfig::api_key_env_name() const {
    if (api_key_env && !api_key_env->empty()) return *api_key_env;
    // "groq" gives "GROQ_API_KEY"; an empty provider gives just "_API_KEY".
    return core::pytext::upper(provider) + "_API_KEY";
}

std::optional<std::string> ProviderConfig::get_api_key() const {
    if (api_key && !api_key->empty()) return api_key;
    auto value = core::env::get(api_key_env_name());
    if (value && !value->empty()) return value;
    return std::nullopt;
}

void _register_network_built() {
    // Relaxed order is enough, since the count publishes no other data.
    built_counter().fetch_add(1, std::memory_order_relaxed);
}

std::int64_t networks_built() {
    return built_counter().load(std::memory_order_relaxed);
}

void reset_networks_built() {
    built_counter().store(0, std::memory_order_relaxed);
}

}  // namespace vendrask::config::settings
