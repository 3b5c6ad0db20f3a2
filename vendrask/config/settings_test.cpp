// Settings read from the environment, fields by name, the loader, provider settings and
// the count of built networks.
#include "vendrask/config/settings.hpp"

#include "core/errors.hpp"
#include "testing/guards.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vendrask::config::settings {
namespace {

using testing::EnvGuard;

// Starts each test from defaults, with no custom loader and a zero count, because the settings
// object and the counter outlive a single test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::string_view field : Settings::FIELD_NAMES) env.unset(Settings::env_name(field));
        // These are the variables ProviderConfig derives or is told to use in the tests below; a
        // value from the real environment would change the expected keys.
        for (const char* name : {"GROQ_API_KEY", "TENANT_KEY", "ÇA_API_KEY", "_API_KEY"}) env.unset(name);
        // Registering an empty loader also resets the loaded values, so the next get_config()
        // reads the environment as the test has set it.
        set_settings_loader({});
        reset_networks_built();
    }
    void TearDown() override {
        // A loader may capture a test's local variables by reference, so it must not stay
        // registered after the test body ends.
        set_settings_loader({});
        reset_networks_built();
    }
    EnvGuard env;
};

TEST_F(SettingsTest, EveryFieldReadsItsUpperCaseVariable) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"provider", "PROVIDER"},
        {"openai_api_key", "OPENAI_API_KEY"},
        {"azure_api_key", "AZURE_API_KEY"},
        {"azure_api_endpoint", "AZURE_API_ENDPOINT"},
        {"azure_api_version", "AZURE_API_VERSION"},
        {"azure_deployment_name", "AZURE_DEPLOYMENT_NAME"},
        {"custom_base_url", "CUSTOM_BASE_URL"},
        {"custom_api_key", "CUSTOM_API_KEY"},
        {"default_model", "DEFAULT_MODEL"},
        {"application_insights_connection_string", "APPLICATION_INSIGHTS_CONNECTION_STRING"},
        {"prompt_dialect", "PROMPT_DIALECT"},
    };
    // Fatal on purpose: the loop indexes FIELD_NAMES by the length of `expected`, and a field
    // added without a row here must stop the test.
    ASSERT_EQ(Settings::FIELD_NAMES.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [field, variable] = expected[i];
        SCOPED_TRACE(field);
        EXPECT_EQ(Settings::FIELD_NAMES[i], field);
        EXPECT_EQ(Settings::env_name(field), variable);
        // Each value contains its field's name, so two fields reading one variable or sharing one
        // slot would show up as a wrong text.
        env.set(variable, "value of " + field);
    }
    const Settings s = Settings::from_env();
    for (const auto& [field, variable] : expected) EXPECT_EQ(s.get_field(field), "value of " + field) << field;
}

// Separates unset from set: only an unset variable yields the default. An empty PROVIDER replaces
// "openai" with an empty text, and the spaces around the version survive because nothing trims
// them.
TEST_F(SettingsTest, DefaultsWhenUnsetAndValuesKeptAsTheyStand) {
    const Settings unset = Settings::from_env();
    EXPECT_EQ(unset.provider, "openai");
    EXPECT_EQ(unset.prompt_dialect, "gpt");
    for (std::string_view field : Settings::FIELD_NAMES) {
        if (field != "provider" && field != "prompt_dialect") {
            EXPECT_EQ(unset.get_field(field), "") << field;
        }
    }
    env.set("PROVIDER", "");
    env.set("AZURE_API_VERSION", " 2024-06-01 ");
    const Settings set = Settings::from_env();
    EXPECT_EQ(set.provider, "");
    EXPECT_EQ(set.azure_api_version, " 2024-06-01 ");
}

TEST_F(SettingsTest, FieldsByName) {
    Settings s;
    EXPECT_TRUE(s.has_field("custom_api_key"));
    // Wrong case, an unknown word, the empty name and a trailing space: each fails because the
    // lookup compares whole names exactly.
    for (const char* name : {"Custom_API_Key", "nope", "", "provider "}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(s.has_field(name));
        try {
            s.set_field(name, "x");
            ADD_FAILURE() << "set_field accepted an unknown name";
        } catch (const core::ValueError& e) {
            // Checks the full message, including the empty name, where the text ends right after
            // the colon and space.
            EXPECT_EQ(std::string(e.what()), std::string("Unknown config field: ") + name);
        }
        EXPECT_THROW(s.get_field(name), core::ValueError);
    }
    s.set_field("custom_api_key", "k");
    s.set_field("provider", "custom");
    EXPECT_EQ(s.custom_api_key, "k");
    EXPECT_EQ(s.get_field("provider"), "custom");
}

TEST_F(SettingsTest, GetConfigLoadsOnceAndResetReloadsIntoTheSameObject) {
    env.set("DEFAULT_MODEL", "gpt-a");
    Settings& first = get_config();
    EXPECT_EQ(first.default_model, "gpt-a");
    // The object is already loaded, so this new value must stay unseen until the reset, and the
    // direct write on the next line must survive further get_config() calls.
    env.set("DEFAULT_MODEL", "gpt-b");
    first.custom_api_key = "changed";
    EXPECT_EQ(get_config().default_model, "gpt-a");
    EXPECT_EQ(get_config().custom_api_key, "changed");

    reset_config();
    EXPECT_EQ(first.custom_api_key, "");   // dropped at once, not at the next load
    // The reload reads "gpt-b" now. The earlier reference shows it too, because loading assigns
    // into the existing object; the hand-written key is gone since CUSTOM_API_KEY is unset.
    Settings& second = get_config();
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(first.default_model, "gpt-b");
    EXPECT_EQ(first.custom_api_key, "");
}

// Every way of changing the settings changes the one object: a reference taken before
// sees each change, and nothing else is made (so no old value is kept anywhere).
TEST_F(SettingsTest, ChangesAreMadeInTheOneObjectEveryReferenceSees) {
    env.set("CUSTOM_API_KEY", "old-key");
    Settings& held = get_config();
    const Settings* const address = &held;
    // The writes run from "key-0" to "key-99", so the held reference must show the last one.
    for (int n = 0; n < 100; ++n) set_config_field("custom_api_key", "key-" + std::to_string(n));
    EXPECT_EQ(held.custom_api_key, "key-99");
    EXPECT_EQ(&get_config(), address);
    EXPECT_EQ(config_snapshot().custom_api_key, "key-99");

    // The name is looked up before anything is written, so the failed call leaves the key as it
    // was.
    EXPECT_THROW(set_config_field("no_such_field", "x"), core::ValueError);
    EXPECT_EQ(held.custom_api_key, "key-99");

    held.custom_base_url = "http://held.example";
    EXPECT_EQ(get_config().get_field("custom_base_url"), "http://held.example");

    // Several fields change together, or not at all.
    update_config([](Settings& s) {
        s.custom_base_url = "http://a.example";
        s.custom_api_key = "key-a";
    });
    EXPECT_EQ(held.custom_base_url, "http://a.example");
    EXPECT_EQ(held.custom_api_key, "key-a");
    EXPECT_THROW(update_config([](Settings& s) {
                     // This write succeeds, but only on the working copy. The unknown name then
                     // throws before the copy is written back, so the live object keeps "key-a".
                     s.custom_api_key = "half";
                     s.set_field("missing", "x");
                 }),
                 core::ValueError);
    EXPECT_EQ(held.custom_api_key, "key-a");
    EXPECT_EQ(&get_config(), address);
}

TEST_F(SettingsTest, CopiesAreIndependentOfTheirSource) {
    // Independence is tested both ways: a write to the copy must not reach the live object, and a
    // later write to the live object must not reach the copy.
    Settings& live = get_config();
    live.provider = "azure";
    Settings copy = config_snapshot();
    copy.provider = "custom";
    EXPECT_EQ(live.provider, "azure");
    live.default_model = "m1";
    EXPECT_EQ(copy.default_model, "");

    Settings other;
    other = copy;
    EXPECT_EQ(other.provider, "custom");
    // Evaluated from the right: the text goes into copy.provider, which returns the field, and
    // field assignment then copies its value into other.provider. The live object still holds
    // "azure", as the last check shows.
    other.provider = copy.provider = "openai";   // field to field copies the value
    EXPECT_EQ(copy.provider, "openai");
    EXPECT_EQ(other.provider, copy.provider);
    EXPECT_FALSE(other.provider == live.provider);
}

// A field is used like the text it holds: printed, joined, compared; never turned into a
// view that could outlive the text.
static_assert(std::is_convertible_v<const SettingField&, std::string>);
// These three hold at compile time: adding a conversion to a view or a pointer to SettingField
// stops the build here.
static_assert(!std::is_convertible_v<const SettingField&, std::string_view>);
static_assert(!std::is_convertible_v<const SettingField&, const char*>);
static_assert(!std::is_constructible_v<std::string_view, const SettingField&>);
// The sum is an owned string, so even a variable declared with auto keeps its text when the field
// changes.
static_assert(std::same_as<decltype(std::declval<const SettingField&>() + "/v1"), std::string>);

TEST_F(SettingsTest, FieldsPrintJoinAndCompareLikeTheirText) {
    Settings s;
    s.provider = "azure";
    s.custom_base_url = "http://model.example";
    const std::string suffix = "/v1";

    std::ostringstream printed;
    printed << s.provider << '|' << s.custom_base_url;
    EXPECT_EQ(printed.str(), "azure|http://model.example");

    // The joins are stored as functions so that each one runs inside its own trace and a failure
    // names the form that broke.
    struct Join {
        const char* form;
        std::function<std::string()> join;
        std::string expected;
    };
    // The rows cover each operator+ overload. In the longer chain the first join already gives a
    // std::string, so the later steps add to that string: the address, "/", "azure", then "/v1".
    for (const Join& c : std::vector<Join>{
             {"field + literal", [&] { return s.custom_base_url + "/v1"; }, "http://model.example/v1"},
             {"field + string", [&] { return s.custom_base_url + suffix; }, "http://model.example/v1"},
             {"field + char", [&] { return s.custom_base_url + '/'; }, "http://model.example/"},
             {"literal + field", [&] { return "provider=" + s.provider; }, "provider=azure"},
             {"string + field", [&] { return suffix + s.provider; }, "/v1azure"},
             {"char + field", [&] { return '@' + s.provider; }, "@azure"},
             {"field + field", [&] { return s.provider + s.custom_base_url; }, "azurehttp://model.example"},
             {"longer chain", [&] { return s.custom_base_url + "/" + s.provider + suffix; },
              "http://model.example/azure/v1"},
         }) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.join(), c.expected);
    }
    // The joined text is a copy: a later write leaves it as it was.
    std::string url = s.custom_base_url + "/v1";
    s.custom_base_url = "http://other.example";
    EXPECT_EQ(url, "http://model.example/v1");

    struct Compare {
        const char* form;
        bool result;
        bool expected;
    };
    // Named strings are needed next to the literals because they reach the comparison through a
    // different conversion.
    const std::string azure = "azure", openai = "openai";
    // Only operator== is written out for fields; the != forms and those with the field on the
    // right come from the language's rewritten comparisons, so each form gets a row.
    for (const Compare& c : std::vector<Compare>{
             {"field == literal", s.provider == "azure", true},
             {"literal == field", "azure" == s.provider, true},
             {"field != literal", s.provider != "openai", true},
             {"literal != field", "azure" != s.provider, false},
             {"field == string", s.provider == azure, true},
             {"string == field", openai == s.provider, false},
             {"field != string", s.provider != openai, true},
             {"field == field", s.provider == s.custom_base_url, false},
             {"field == empty", s.default_model == "", true},
         }) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.result, c.expected);
    }
}

TEST_F(SettingsTest, LoaderMayReadTheSettingsWithoutDeadlock) {
    // The plain case first: a loader that builds its own Settings and does not touch the module.
    set_settings_loader([] {
        Settings s;
        s.provider = "custom";
        return s;
    });
    EXPECT_EQ(get_config().provider, "custom");
    set_settings_loader([] {
        // A loader that consults the module (e.g. to log something) must not deadlock.
        reset_config();
        Settings s;
        s.provider = "azure";
        return s;
    });
    EXPECT_EQ(get_config().provider, "azure");
}

TEST_F(SettingsTest, LoaderReplacesTheEnvironmentAndItsFailureIsRetried) {
    // Both are captured by reference, so changing `fail` later alters the behaviour of the loader
    // already registered.
    int calls = 0;
    bool fail = true;
    set_settings_loader([&] {
        ++calls;
        if (fail) throw core::RuntimeError("secret store unreachable");
        Settings s;
        s.provider = "azure";
        return s;
    });
    // The exception leaves get_config() before the loaded flag is set, which is why the next call
    // runs the loader again.
    EXPECT_THROW(get_config(), core::RuntimeError);
    fail = false;
    EXPECT_EQ(get_config().provider, "azure");
    EXPECT_EQ(get_config().provider, "azure");
    // One failed call and one successful one; the second successful get_config() returns the
    // loaded object without calling the loader.
    EXPECT_EQ(calls, 2);

    // Removing the loader also drops the "azure" it supplied, so the following call reads
    // PROVIDER.
    set_settings_loader({});
    env.set("PROVIDER", "custom");
    EXPECT_EQ(get_config().provider, "custom");
}

TEST_F(SettingsTest, ProviderConfigKeyLookup) {
    env.set("GROQ_API_KEY", "from-groq-variable");
    env.set("TENANT_KEY", "from-tenant-variable");
    struct Case {
        ProviderConfig config;
        std::optional<std::string> key;
        std::string variable;
    };
    // The rows follow the order of precedence: an inline key wins, then the named variable, then
    // the derived one. Empty inline keys and empty variable names count as absent. "Groq" and
    // "groq" lead to the same variable, and "ça" shows that the provider name is upper-cased
    // beyond ASCII.
    const std::vector<Case> cases = {
        {{.provider = "groq", .api_key = "inline"}, "inline", "GROQ_API_KEY"},
        {{.provider = "groq"}, "from-groq-variable", "GROQ_API_KEY"},
        {{.provider = "groq", .api_key = ""}, "from-groq-variable", "GROQ_API_KEY"},
        {{.provider = "Groq"}, "from-groq-variable", "GROQ_API_KEY"},
        {{.provider = "groq", .api_key_env = "TENANT_KEY"}, "from-tenant-variable", "TENANT_KEY"},
        {{.provider = "groq", .api_key_env = ""}, "from-groq-variable", "GROQ_API_KEY"},
        {{.provider = "azure"}, std::nullopt, "AZURE_API_KEY"},
        {{.provider = "ça"}, std::nullopt, "ÇA_API_KEY"},
        {{.provider = ""}, std::nullopt, "_API_KEY"},
    };
    for (const Case& c : cases) {
        // Provider and variable together label a failure, since several rows share the provider
        // "groq".
        SCOPED_TRACE(c.config.provider + " / " + c.variable);
        EXPECT_EQ(c.config.get_api_key(), c.key);
        EXPECT_EQ(c.config.api_key_env_name(), c.variable);
    }
    // A variable that is set but empty must give none, not an empty key.
    env.set("AZURE_API_KEY", "");
    EXPECT_EQ(ProviderConfig{.provider = "azure"}.get_api_key(), std::nullopt);
}

// None and an empty text remain distinct results here, unlike in the key lookup, where both mean
// absent.
TEST_F(SettingsTest, ProviderConfigBaseUrlAsItStands) {
    EXPECT_EQ(ProviderConfig{}.get_base_url(), std::nullopt);
    EXPECT_EQ(ProviderConfig{.base_url = ""}.get_base_url(), std::optional<std::string>(""));
    EXPECT_EQ(ProviderConfig{.base_url = "https://x/v1"}.get_base_url(), std::optional<std::string>("https://x/v1"));
}

TEST_F(SettingsTest, BuiltNetworksAreCounted) {
    // Holds only because SetUp() clears the process-wide counter, which networks built by earlier
    // tests may have raised.
    EXPECT_EQ(networks_built(), 0);
    _register_network_built();
    _register_network_built();
    EXPECT_EQ(networks_built(), 2);
    reset_networks_built();
    EXPECT_EQ(networks_built(), 0);
}

}  // namespace
}  // namespace vendrask::config::settings
