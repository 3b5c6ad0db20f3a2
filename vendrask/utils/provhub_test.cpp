// Default and per-provider model clients: credentials, caching, the tracing policy,
// rotation, native adapters, and real calls to a loopback Chat Completions server.
#include "vendrask/utils/provhub.hpp"

#include "agents/runtime.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "openai/client.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"
#include "vendrask/providers/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::utils::provhub {
namespace {

namespace asio = boost::asio;
namespace logging = core::logging;
using config::settings::ProviderConfig;
using testing::EnvGuard;
using testing::LogCapture;

// Drives the default-client and per-provider caches through their public functions and judges them
// by what a caller can observe: returned pointers, exception texts, environment variables, the
// runtime's registration and captured log lines. The fixture returns the process-wide settings,
// caches, adapter registry and runtime to a blank state around each test, because they outlive the
// test object. A test then writes the shared settings object or a ProviderConfig, asks for a
// client and checks its identity or fields. Settings have to be written before the client is
// requested, since a cached client ignores later writes until a clear or rotation. Where the wire
// format matters, an agent turn runs against a loopback server and the recorded request is
// inspected.
constexpr const char* kLogger = "vendrask.utils.provhub";

using vendrask::testing::run_sync;

// Turns only core::RuntimeError into text; another exception type passes through and fails the
// test. When nothing is thrown the result is a marker that equals no expected message, so the
// failed comparison says plainly that the error did not occur.
template <class F>
std::string error_message(F&& f) {
    try {
        f();
    } catch (const core::RuntimeError& e) {
        return e.what();
    }
    return "<no RuntimeError>";
}

// Presence is a non-null getenv result, so a variable set to empty text counts as present. That is
// the same notion of absence the tracing policy uses when it decides whether to write a switch.
bool env_present(const std::string& name) {
    return std::getenv(name.c_str()) != nullptr;
}

// Every test starts from no settings in the environment, no tracing switches, empty
// caches and a fresh runtime; keys used by the tests must never show up in a log line.
class ProvhubTest : public ::testing::Test {
protected:
    // The environment is emptied before reset() drops the process state, so settings loaded
    // afterwards cannot pick up keys or a provider from the shell that runs the tests.
    void SetUp() override {
        for (std::string_view field : config::Settings::FIELD_NAMES) env.unset(config::Settings::env_name(field));
        for (const auto& [name, value] : TRACING_SWITCHES) env.unset(std::string(name));
        // These names lie outside the settings fields but still steer the code: the opt-out flag
        // changes the tracing policy, and a ProviderConfig without a key falls back to a variable
        // such as GROQ_API_KEY.
        for (const char* name : {"VENDRASK_KEEP_OPENAI_TRACING", "OPENAI_BASE_URL", "OPENAI_API_VERSION",
                                 "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "GROQ_API_KEY", "ACME_API_KEY"})
            env.unset(name);
        reset();
    }

    void TearDown() override {
        // Searches the captured records for each listed key as a substring. The exception report
        // is searched as well as the message, since text from a caught exception can reach the log
        // by that way alone.
        for (const auto& record : logs.records()) {
            for (const std::string& secret : secrets) {
                EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
                EXPECT_EQ(record.exception_report.find(secret), std::string::npos) << record.exception_report;
            }
        }
        reset();
    }

    // Clearing the client caches is not enough for a blank state: clear_client_cache() leaves the
    // runtime's registered client and its disabled tracing as they are, so the runtime is reset
    // separately. It is static and free of fixture state, and one test also calls it between its
    // cases.
    static void reset() {
        config::settings::set_settings_loader({});
        clear_client_cache();
        clear_provider_clients();
        providers::registry::clear_native_clients();
        runtime::reset_runtime_settings();
    }

    // Hands out the live settings object, not a copy. get_async_client() reads the same object
    // when it builds, so an assignment through this reference takes effect at the next build
    // without a reload.
    config::Settings& settings() { return config::get_config(); }

    // Limited to this module's logger and to INFO, so tests can compare the whole list exactly:
    // lines from the runtime do not disturb it, and neither does the unknown-provider WARNING.
    std::vector<std::string> info_messages() const { return logs.messages(kLogger, logging::INFO); }

    EnvGuard env;
    LogCapture logs;
    // TearDown looks for these texts only. A test that introduces a new key must add it here, or a
    // leak of that key into a log line goes unnoticed.
    std::vector<std::string> secrets = {"sk-openai-secret", "sk-custom-secret", "az-secret-key",
                                        "sk-tenant-one",    "sk-tenant-two",    "sk-groq-env-secret"};
};

// ---------------------------------------------------------------------------------
// get_provider

TEST_F(ProvhubTest, ProviderNameIsRecognisedOnlyWhenExact) {
    // Matching is case-sensitive and untrimmed: "Azure" and " azure" differ from the three known
    // names, so provider_of() returns "openai" for both. "groq" is usable in a ProviderConfig but
    // is no choice for the default client.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"azure", "azure"},   {"openai", "openai"}, {"custom", "custom"}, {"Azure", "openai"},
        {" azure", "openai"}, {"", "openai"},       {"groq", "openai"},   {"CUSTOM", "openai"},
    };
    for (const auto& [configured, expected] : cases) {
        SCOPED_TRACE(configured);
        settings().provider = configured;
        EXPECT_EQ(get_provider(), expected);
    }
}

TEST_F(ProvhubTest, ProviderComesFromTheEnvironmentAndDefaultsToOpenai) {
    EXPECT_EQ(get_provider(), "openai");
    env.set("PROVIDER", "custom");
    // The first get_provider() call has already loaded the settings, and the loaded object is
    // kept. The new PROVIDER value is seen only once that object is reset and read again.
    config::settings::reset_config();
    EXPECT_EQ(get_provider(), "custom");
}

// ---------------------------------------------------------------------------------
// Default client: openai

TEST_F(ProvhubTest, OpenaiClientIsCachedUntilCleared) {
    settings().openai_api_key = "sk-openai-secret";
    AsyncClient first = get_async_client();
    ASSERT_TRUE(first);
    // AsyncAzureOpenAI derives from AsyncOpenAI and both travel as the same pointer type, so a
    // failed cast is how a test tells the plain client from the Azure one.
    EXPECT_EQ(dynamic_cast<openai::AsyncAzureOpenAI*>(first.get()), nullptr);
    EXPECT_EQ(first->base_url(), "https://api.openai.com/v1");
    EXPECT_EQ(first->api_key_fingerprint(), _api_key_fingerprint("sk-openai-secret"));
    EXPECT_EQ(get_async_client(), first);
    // The plain OpenAI client is not handed to the runtime.
    EXPECT_EQ(runtime::get_default_openai_client(), nullptr);

    clear_client_cache();
    AsyncClient second = get_async_client();
    // `first` still holds the old client here, so its address cannot be reused by the new one.
    // Without that reference, comparing the two pointers would prove nothing.
    EXPECT_NE(second, first);
}

TEST_F(ProvhubTest, OpenaiWithoutKeyFailsAndCachesNothing) {
    EXPECT_EQ(error_message([] { get_async_client(); }),
              "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure.");
    // The exception left get_async_client() before the default client was assigned, so supplying
    // the key is enough: the next call builds from scratch with no clear in between.
    settings().openai_api_key = "sk-openai-secret";
    EXPECT_TRUE(get_async_client());
}

TEST_F(ProvhubTest, UnrecognisedProviderNeedsTheOpenaiKeyAndLeavesTracingAlone) {
    settings().provider = "Azure";
    // A full set of Azure credentials is supplied to show that it is not consulted. "Azure" is not
    // exactly "azure", so the build takes the openai branch and fails on the missing OpenAI key.
    settings().azure_api_key = "az-secret-key";
    settings().azure_api_endpoint = "https://res.openai.azure.com";
    settings().azure_api_version = "2024-06-01";
    EXPECT_EQ(error_message([] { get_async_client(); }),
              "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure.");
    // The policy compares the raw configured name with "azure" and "custom". "Azure" matches
    // neither, so no switch is written and the runtime's tracing is left on.
    for (const auto& [name, value] : TRACING_SWITCHES) EXPECT_FALSE(env_present(std::string(name))) << name;
    EXPECT_FALSE(runtime::is_tracing_disabled());
    EXPECT_TRUE(info_messages().empty());
}

// A name the settings do not know still means openai, and the host is told which value
// was not understood and which provider is used; a value that does not look like a name
// (a key in the wrong variable) is described, never shown.
TEST_F(ProvhubTest, UnknownProviderNameIsWarnedAboutWithTheProviderUsed) {
    // The text is 14 + 10 + 26 = 50 characters long. Each character is one a name may contain, so
    // only the limit of 32 keeps it out of the warning. It begins with a listed secret, so
    // TearDown would notice it if it were shown.
    const std::string pasted_key = "sk-tenant-one-0123456789abcdefghijklmnopqrstuvwxyz";
    struct Case {
        std::string configured;
        std::optional<std::string> warning;   // none: no warning
    };
    for (const Case& c : std::vector<Case>{
             {"Custom", "Unknown provider 'Custom' in the settings (PROVIDER): using provider 'openai'; the known "
                        "providers are 'openai', 'azure' and 'custom'"},
             {"AZURE", "Unknown provider 'AZURE' in the settings (PROVIDER): using provider 'openai'; the known "
                       "providers are 'openai', 'azure' and 'custom'"},
             {pasted_key, "Unknown provider of 50 characters (not shown) in the settings (PROVIDER): using provider "
                          "'openai'; the known providers are 'openai', 'azure' and 'custom'"},
             {"openai", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.configured);
        // Each case needs a build of its own, because the warning is logged while building. With
        // the client of the previous case still cached, the new provider name would never be
        // looked at.
        clear_client_cache();
        logs.clear();
        settings().provider = c.configured;
        settings().openai_api_key = "sk-openai-secret";
        AsyncClient client = get_async_client();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->base_url(), "https://api.openai.com/v1");   // the fallback stays
        const auto warnings = logs.messages(kLogger, logging::WARNING);
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], *c.warning);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // Once per build: the cached client is handed out without another warning.
        EXPECT_EQ(get_async_client(), client);
        // `warnings` was taken before the second call, so equal sizes mean that call added
        // nothing: still one warning for an unknown name and still none for "openai" or an empty
        // name.
        EXPECT_EQ(logs.messages(kLogger, logging::WARNING).size(), warnings.size());
    }
}

// ---------------------------------------------------------------------------------
// Default client: custom

TEST_F(ProvhubTest, CustomCredentialErrors) {
    struct Case {
        std::string base_url, api_key, message;
    };
    // The address is checked before the key and the first gap throws. With both missing, only
    // CUSTOM_BASE_URL is named, unlike the Azure branch, which gathers all the gaps into one
    // message.
    const std::vector<Case> cases = {
        {"", "", "CUSTOM_BASE_URL não configurada."},
        {"", "sk-custom-secret", "CUSTOM_BASE_URL não configurada."},
        {"http://127.0.0.1:9/v1", "", "CUSTOM_API_KEY não configurada."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        settings().provider = "custom";
        settings().custom_base_url = c.base_url;
        settings().custom_api_key = c.api_key;
        EXPECT_EQ(error_message([] { get_async_client(); }), c.message);
        // Both checks come before register_with_runtime(), so a failed build leaves the runtime
        // without a default client. Nothing is cached either, which is why the loop needs no clear
        // between cases.
        EXPECT_EQ(runtime::get_default_openai_client(), nullptr);
    }
}

TEST_F(ProvhubTest, CustomClientServesAgentsByModelNameOverLoopback) {
    testing::FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("Olá! Como posso ajudar?"));
    settings().provider = "custom";
    settings().custom_base_url = server.base_url();
    settings().custom_api_key = "sk-custom-secret";

    AsyncClient client = get_async_client();
    EXPECT_EQ(client->base_url(), server.base_url());
    // The runtime is given the same shared object the caller receives, not a second client with
    // equal settings.
    EXPECT_EQ(runtime::get_default_openai_client(), client);
    EXPECT_EQ(runtime::get_default_openai_api(), "chat_completions");

    // The model is given as a bare name, so the runtime has to find a client for it by itself. The
    // turn therefore reaches the loopback server only through the registration made by
    // get_async_client().
    auto agent = std::make_shared<runtime::Agent>(
        runtime::Agent{.name = "Triage Agent", .instructions = "Atenda.", .model = std::string("gpt-custom")});
    auto result = run_sync(runtime::Runner::run(agent, "Oi"));
    EXPECT_EQ(result.final_output_text(), "Olá! Como posso ajudar?");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The path shows that the API choice took effect along with the client: the registration
    // selects Chat Completions, and the request goes to that endpoint below the configured base
    // address.
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sk-custom-secret");
    EXPECT_EQ(requests[0].body["model"], "gpt-custom");
}

// A host that never created the default client: the runtime must not fall back to the
// environment's OPENAI_API_KEY for a provider other than the OpenAI platform, and the
// error names the configured provider and the call that creates its client.
TEST_F(ProvhubTest, WithoutTheDefaultClientTheErrorNamesTheProviderAndTheCall) {
    testing::FakeOpenAIServer server;   // stands in for the OpenAI platform
    struct Case {
        const char* label;
        const char* provider;
        bool openai_key;
        const char* message;   // empty: the run reaches the platform through OPENAI_API_KEY
    };
    const std::vector<Case> cases = {
        {"custom with OPENAI_API_KEY set", "custom", true,
         "No model client is registered for the configured provider 'custom': call "
         "vendrask::utils::provhub::get_async_client() before the first turn (it creates the provider's client from "
         "the settings and registers it with the runtime)."},
        {"azure", "azure", false,
         "No model client is registered for the configured provider 'azure': call "
         "vendrask::utils::provhub::get_async_client() before the first turn"},
        {"openai without key", "openai", false,
         "No model client is registered for the configured provider 'openai': call "
         "vendrask::runtime::set_default_openai_client(vendrask::utils::provhub::get_async_client()) before the first "
         "turn, or set OPENAI_API_KEY."},
        {"openai with key", "openai", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset();
        // Installed after reset(), so that the check is in place on the freshly reset runtime of
        // each case. get_async_client() is deliberately not called in this test, leaving the
        // runtime with no registered client.
        _install_missing_client_check();
        settings().provider = c.provider;
        settings().custom_base_url = server.base_url();
        settings().custom_api_key = "sk-custom-secret";
        if (c.openai_key) {
            env.set("OPENAI_API_KEY", "sk-openai-secret");
            // The platform's address is pointed at the loopback server as well. If the runtime
            // wrongly fell back to OPENAI_API_KEY for "custom", the request would be counted here
            // instead of leaving the machine.
            env.set("OPENAI_BASE_URL", server.base_url());
        } else {
            // An earlier case may have set the key, and reset() does not touch the environment, so
            // it has to be removed explicitly.
            env.unset("OPENAI_API_KEY");
        }
        server.clear_requests();
        auto agent = std::make_shared<runtime::Agent>(
            runtime::Agent{.name = "Triage Agent", .instructions = "Atenda.", .model = std::string("gpt-x")});
        if (std::string(c.message).empty()) {
            server.enqueue(testing::chat_completion_text("Olá!"));
            EXPECT_EQ(run_sync(runtime::Runner::run(agent, "Oi")).final_output_text(), "Olá!");
            EXPECT_EQ(server.request_count(), 1u);
            continue;
        }
        try {
            run_sync(runtime::Runner::run(agent, "Oi"));
            ADD_FAILURE() << "no error";
        } catch (const runtime::UserError& e) {
            // rfind() with position 0 succeeds only when the error text begins with the expected
            // message. That lets the azure case list just the opening part while the custom case
            // spells out the whole sentence.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // The error has to arise before any traffic; a turn that was sent and then failed would
        // also throw, but would leave a request behind.
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// ---------------------------------------------------------------------------------
// Default client: azure

TEST_F(ProvhubTest, AzureNamesEveryMissingCredentialInOrder) {
    struct Case {
        std::string key, endpoint, version, message;
    };
    const std::string prefix = "Credenciais Azure OpenAI ausentes: ";
    // Missing names are collected in a fixed order and joined, so one error lists everything to be
    // set. With only the endpoint given, the result is "AZURE_API_KEY, AZURE_API_VERSION", with
    // the present value skipped in the middle.
    const std::vector<Case> cases = {
        {"", "", "", prefix + "AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_API_VERSION"},
        {"az-secret-key", "https://res.openai.azure.com", "", prefix + "AZURE_API_VERSION"},
        {"", "https://res.openai.azure.com", "", prefix + "AZURE_API_KEY, AZURE_API_VERSION"},
        {"az-secret-key", "", "2024-06-01", prefix + "AZURE_API_ENDPOINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        settings().provider = "azure";
        settings().azure_api_key = c.key;
        settings().azure_api_endpoint = c.endpoint;
        settings().azure_api_version = c.version;
        EXPECT_EQ(error_message([] { get_async_client(); }), c.message);
    }
}

TEST_F(ProvhubTest, AzureClientUsesDeploymentAndServesAgentsOverLoopback) {
    testing::FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("Pronto."));
    // Built from the port because server.base_url() already carries the /v1 segment of the plain
    // API. The Azure client adds its own /openai/deployments/... path to the bare endpoint.
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    settings().provider = "azure";
    settings().azure_api_key = "az-secret-key";
    settings().azure_api_endpoint = endpoint;
    settings().azure_api_version = "2024-06-01";
    settings().azure_deployment_name = "atendimento-gpt";

    AsyncClient client = get_async_client();
    auto* azure = dynamic_cast<openai::AsyncAzureOpenAI*>(client.get());
    ASSERT_NE(azure, nullptr);
    EXPECT_EQ(azure->azure_deployment, std::optional<std::string>("atendimento-gpt"));
    EXPECT_EQ(azure->api_version(), "2024-06-01");
    EXPECT_EQ(runtime::get_default_openai_client(), client);
    EXPECT_EQ(runtime::get_default_openai_api(), "chat_completions");

    auto agent = std::make_shared<runtime::Agent>(
        runtime::Agent{.name = "Answer Agent", .instructions = "Responda.", .model = std::string("gpt-4o")});
    EXPECT_EQ(run_sync(runtime::Runner::run(agent, "Oi")).final_output_text(), "Pronto.");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The configured deployment takes the place of the model in the address: the agent asks for
    // "gpt-4o", yet the request goes to "atendimento-gpt". The key travels in the api-key header,
    // not as a bearer token.
    EXPECT_EQ(requests[0].path, "/openai/deployments/atendimento-gpt/chat/completions");
    EXPECT_EQ(requests[0].query, "api-version=2024-06-01");
    EXPECT_EQ(requests[0].header("api-key").value_or(""), "az-secret-key");
}

TEST_F(ProvhubTest, AzureWithoutDeploymentNameLeavesTheDeploymentUnset) {
    settings().provider = "azure";
    settings().azure_api_key = "az-secret-key";
    settings().azure_api_endpoint = "https://res.openai.azure.com";
    settings().azure_api_version = "2024-06-01";
    // The shared pointer returned here is a temporary, but the raw pointer stays valid because the
    // default-client cache holds its own reference until the cache is cleared.
    auto* azure = dynamic_cast<openai::AsyncAzureOpenAI*>(get_async_client().get());
    ASSERT_NE(azure, nullptr);
    // An empty deployment name skips the assignment, so the field stays unset. An optional holding
    // empty text would be a different value and would not compare equal to nullopt.
    EXPECT_EQ(azure->azure_deployment, std::nullopt);
}

// ---------------------------------------------------------------------------------
// Tracing policy

TEST_F(ProvhubTest, AzureWritesOnlyAbsentSwitchesAndDisablesRuntimeTracing) {
    // Set to the opposite of what the policy would write ("false"), so the later check can tell a
    // kept value from an overwritten one.
    env.set("OPENAI_TRACE", "true");
    env.set("OPENAI_TELEMETRY", "");   // present though empty: left unchanged
    settings().provider = "azure";
    settings().azure_api_key = "az-secret-key";
    settings().azure_api_endpoint = "https://res.openai.azure.com";
    settings().azure_api_version = "2024-06-01";
    get_async_client();

    for (const auto& [name, value] : TRACING_SWITCHES) {
        SCOPED_TRACE(std::string(name));
        const char* now = std::getenv(std::string(name).c_str());
        ASSERT_NE(now, nullptr);
        if (name == "OPENAI_TRACE") {
            EXPECT_STREQ(now, "true");
        } else if (name == "OPENAI_TELEMETRY") {
            EXPECT_STREQ(now, "");
        } else {
            EXPECT_EQ(std::string(now), value);
        }
    }
    // The runtime has a tracing switch apart from the environment variables. It is turned off even
    // though OPENAI_TRACE was kept at "true".
    EXPECT_TRUE(runtime::is_tracing_disabled());
    EXPECT_EQ(info_messages(), std::vector<std::string>{"openai-agents tracing disabled (provider=azure)"});
}

TEST_F(ProvhubTest, SwitchesAndTheirValuesInOrder) {
    // The table is spelled out again instead of being derived from TRACING_SWITCHES, so a changed
    // name, value or position there makes this test fail.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"OPENAI_TRACE_DISABLED", "true"},   {"OPENAI_TRACING_DISABLED", "true"},  {"OPENAI_TELEMETRY_DISABLED", "true"},
        {"OPENAI_TRACE", "false"},           {"OPENAI_TELEMETRY", "false"},        {"OPENAI_TRACE_ENABLED", "false"},
        {"OPENAI_TRACING_ENABLED", "false"}, {"OPENAI_TELEMETRY_ENABLED", "false"}, {"OPENAI_DISABLE_TRACING", "true"},
        {"OPENAI_DISABLE_TELEMETRY", "true"}, {"AGENTS_TRACE_DISABLED", "true"},   {"OPENAI_AGENTS_TRACE_DISABLED", "true"},
    };
    ASSERT_EQ(TRACING_SWITCHES.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {   // written in this order
        EXPECT_EQ(TRACING_SWITCHES[i].first, expected[i].first);
        EXPECT_EQ(TRACING_SWITCHES[i].second, expected[i].second);
    }
    // Called directly, this skips the provider and opt-out checks of the policy. SetUp removed all
    // the switches, so each one is absent and receives its listed value.
    _disable_azure_tracing();
    for (const auto& [name, value] : expected) {
        const char* now = std::getenv(name.c_str());
        ASSERT_NE(now, nullptr) << name;
        EXPECT_EQ(std::string(now), value) << name;
    }
}

TEST_F(ProvhubTest, OptOutFollowsTheFlagRule) {
    // Surrounding spaces and letter case are ignored, but the accepted words are few: "on" does
    // not count as set, so with that value the policy would still disable tracing for azure and
    // custom.
    const std::vector<std::pair<std::string, bool>> cases = {
        {" Yes ", true}, {"1", true}, {"TRUE", true}, {"on", false}, {"", false}, {"0", false},
    };
    for (const auto& [value, keeps] : cases) {
        SCOPED_TRACE("'" + value + "'");
        env.set("VENDRASK_KEEP_OPENAI_TRACING", value);
        EXPECT_EQ(_keep_openai_tracing(), keeps);
    }
}

TEST_F(ProvhubTest, OptOutKeepsRuntimeTracingForCustom) {
    env.set("VENDRASK_KEEP_OPENAI_TRACING", " Yes ");
    settings().provider = "custom";
    // No request is sent in this test, so nothing has to listen at this address; the build needs
    // only a non-empty address and key.
    settings().custom_base_url = "http://127.0.0.1:9/v1";
    settings().custom_api_key = "sk-custom-secret";
    get_async_client();
    EXPECT_FALSE(runtime::is_tracing_disabled());
    for (const auto& [name, value] : TRACING_SWITCHES) EXPECT_FALSE(env_present(std::string(name))) << name;
    EXPECT_TRUE(info_messages().empty());
}

TEST_F(ProvhubTest, FailedCallRunsThePolicyOnceAndTheNextCallSucceeds) {
    settings().provider = "custom";
    EXPECT_EQ(error_message([] { get_async_client(); }), "CUSTOM_BASE_URL não configurada.");
    // The policy runs before the credential checks, so its switches are already written when the
    // build throws. The flag that marks it as evaluated also survives the failure.
    EXPECT_TRUE(env_present("OPENAI_TRACE"));
    // Undo one switch: a second evaluation of the policy would write it again.
    env.unset("OPENAI_TRACE");

    settings().custom_base_url = "http://127.0.0.1:9/v1";
    settings().custom_api_key = "sk-custom-secret";
    EXPECT_TRUE(get_async_client());
    EXPECT_FALSE(env_present("OPENAI_TRACE"));
    // One line over two calls: the failed call logged that tracing was disabled, and the
    // successful one found the policy already evaluated.
    EXPECT_EQ(info_messages().size(), 1u);
}

TEST_F(ProvhubTest, PolicyNeverSwitchesTracingBackOn) {
    settings().provider = "custom";
    settings().custom_base_url = "http://127.0.0.1:9/v1";
    settings().custom_api_key = "sk-custom-secret";
    get_async_client();
    ASSERT_TRUE(runtime::is_tracing_disabled());

    // Needed for the policy to be evaluated again. The second evaluation sees "openai", skips the
    // disabling branch and has no opposite branch, so both the runtime switch and the environment
    // stay as the custom build left them.
    clear_client_cache();
    settings().provider = "openai";
    settings().openai_api_key = "sk-openai-secret";
    AsyncClient client = get_async_client();
    EXPECT_EQ(dynamic_cast<openai::AsyncAzureOpenAI*>(client.get()), nullptr);
    EXPECT_TRUE(runtime::is_tracing_disabled());
    EXPECT_STREQ(std::getenv("OPENAI_TRACE_DISABLED"), "true");
    // The earlier registration with the runtime stays as it was.
    EXPECT_NE(runtime::get_default_openai_client(), nullptr);
}

TEST_F(ProvhubTest, ClearingTheCacheEvaluatesThePolicyAgainstCurrentSettings) {
    settings().openai_api_key = "sk-openai-secret";
    get_async_client();
    EXPECT_FALSE(runtime::is_tracing_disabled());
    // Changing the provider alone has no effect while a client is cached. The early return in
    // get_async_client() comes before the settings are read, so the policy and the choice of
    // client both wait for the clear.
    settings().provider = "custom";
    settings().custom_base_url = "http://127.0.0.1:9/v1";
    settings().custom_api_key = "sk-custom-secret";
    get_async_client();   // cached: nothing is evaluated
    EXPECT_FALSE(runtime::is_tracing_disabled());
    clear_client_cache();
    get_async_client();
    EXPECT_TRUE(runtime::is_tracing_disabled());
}

// ---------------------------------------------------------------------------------
// rotate_credentials

TEST_F(ProvhubTest, RotateWithoutFieldsClearsTheCache) {
    settings().openai_api_key = "sk-openai-secret";
    AsyncClient before = get_async_client();
    rotate_credentials();
    // With no fields the joined list of names is empty, and the line ends in the colon and one
    // space. The cache is dropped all the same, which makes the bare call a way to force a
    // rebuild.
    EXPECT_EQ(info_messages(), std::vector<std::string>{"Credentials rotated for fields: "});
    EXPECT_NE(get_async_client(), before);
}

TEST_F(ProvhubTest, RotateAssignsInOrderAndTheNextClientUsesTheNewValues) {
    settings().openai_api_key = "sk-tenant-one";
    AsyncClient before = get_async_client();
    // Any settings field may be named, not just credentials. The log line gives the names in call
    // order and leaves out the values.
    rotate_credentials({{"openai_api_key", "sk-tenant-two"}, {"default_model", "gpt-4.1"}});
    EXPECT_EQ(settings().openai_api_key, "sk-tenant-two");
    EXPECT_EQ(settings().default_model, "gpt-4.1");
    EXPECT_EQ(info_messages(), std::vector<std::string>{"Credentials rotated for fields: openai_api_key, default_model"});
    AsyncClient after = get_async_client();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->api_key_fingerprint(), _api_key_fingerprint("sk-tenant-two"));
}

TEST_F(ProvhubTest, RotateStopsAtAnUnknownFieldKeepingEarlierAssignments) {
    settings().openai_api_key = "sk-tenant-one";
    AsyncClient before = get_async_client();
    try {
        // The unknown name sits in the middle on purpose: the field before it is already assigned
        // when set_field() throws, and the one after it is never reached.
        rotate_credentials({{"openai_api_key", "sk-tenant-two"}, {"no_such_field", "x"}, {"default_model", "m"}});
        FAIL() << "expected ValueError";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown config field: no_such_field");
    }
    EXPECT_EQ(settings().openai_api_key, "sk-tenant-two");
    EXPECT_EQ(settings().default_model, "");
    // The reset of the client comes after the loop and is skipped by the exception. The cached
    // client therefore still carries the first key although the settings now hold the second.
    EXPECT_EQ(get_async_client(), before);
    EXPECT_TRUE(info_messages().empty());
}

TEST_F(ProvhubTest, RotationIsSeenByTheSettingsEveryoneReads) {
    rotate_credentials({{"provider", "custom"}});
    EXPECT_EQ(config::get_config().provider, "custom");
    // Both names of the accessor lead to one object, so a rotation is visible whichever of them a
    // reader uses.
    EXPECT_EQ(&config::get_config(), &config::settings::get_config());
    EXPECT_EQ(get_provider(), "custom");
}

// A reference taken before a rotation is the object the next client is built from: a
// write through it after the rotation is not lost.
TEST_F(ProvhubTest, AReferenceHeldAcrossARotationWritesTheSettingsTheClientReads) {
    // Keeps the policy from writing switches or disabling tracing once the provider becomes
    // "custom"; this test is about the settings object alone.
    env.set("VENDRASK_KEEP_OPENAI_TRACING", "1");
    settings().custom_api_key = "sk-custom-secret";
    auto& held = config::get_config();
    // The custom address is still empty at this point. Rotation only assigns fields and empties
    // the cache, so an incomplete set raises nothing until a client is requested.
    rotate_credentials({{"provider", "custom"}});
    held.custom_base_url = "http://x";
    clear_client_cache();
    AsyncClient client = get_async_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), "http://x");
    EXPECT_EQ(client->api_key_fingerprint(), _api_key_fingerprint("sk-custom-secret"));

    // And the other way round: a rotation is seen through the reference.
    rotate_credentials({{"custom_api_key", "sk-tenant-two"}});
    EXPECT_EQ(held.custom_api_key, "sk-tenant-two");
    EXPECT_EQ(&held, &config::get_config());
    // Rotation changes only the named field. The provider and the address written through the
    // reference are still in place, so the rebuild succeeds with the new key.
    EXPECT_EQ(get_async_client()->api_key_fingerprint(), _api_key_fingerprint("sk-tenant-two"));
}

// ---------------------------------------------------------------------------------
// Per-provider clients

TEST_F(ProvhubTest, FingerprintIsTheStartOfTheSha256) {
    // The SHA-256 of "abc" is a well-known test value. Its first 8 bytes give these 16 hex
    // characters.
    EXPECT_EQ(_api_key_fingerprint("abc"), "baf8c0fe30fb3ea1");
    EXPECT_EQ(_api_key_fingerprint(""), "e3087984750d5427");
    EXPECT_EQ(_api_key_fingerprint("sk-tenant-one").size(), 16u);
    EXPECT_NE(_api_key_fingerprint("sk-tenant-one"), _api_key_fingerprint("sk-tenant-two"));
}

TEST_F(ProvhubTest, ClientsAreSharedPerProviderAddressAndKey) {
    const ProviderConfig one{.provider = "groq", .model = "llama", .base_url = "https://api.groq.com/openai/v1",
                             .api_key = "sk-tenant-one"};
    // The model name is not part of the cache key, so this copy must hit the first entry. The two
    // copies after it each change one part that does count, the key or the address.
    ProviderConfig one_again = one;
    one_again.model = "another-model";
    ProviderConfig two = one;
    two.api_key = "sk-tenant-two";
    ProviderConfig other_address = one;
    other_address.base_url = "https://eu.groq.example/v1";

    AsyncClient a = _get_provider_client(one);
    EXPECT_EQ(_get_provider_client(one_again), a);
    AsyncClient b = _get_provider_client(two);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->api_key_fingerprint(), _api_key_fingerprint("sk-tenant-two"));
    EXPECT_NE(_get_provider_client(other_address), a);
    EXPECT_EQ(provider_client_count(), 3u);

    // Four lookups but three lines: the copy that differs only in its model was served from the
    // cache, and a hit logs nothing. The key appears only as its fingerprint.
    EXPECT_EQ(info_messages(),
              (std::vector<std::string>{
                  "Created AsyncOpenAI client for provider 'groq' (base_url=https://api.groq.com/openai/v1, key_fp=" +
                      _api_key_fingerprint("sk-tenant-one") + ")",
                  "Created AsyncOpenAI client for provider 'groq' (base_url=https://api.groq.com/openai/v1, key_fp=" +
                      _api_key_fingerprint("sk-tenant-two") + ")",
                  "Created AsyncOpenAI client for provider 'groq' (base_url=https://eu.groq.example/v1, key_fp=" +
                      _api_key_fingerprint("sk-tenant-one") + ")",
              }));
}

TEST_F(ProvhubTest, NoBaseAddressMeansTheDefaultSegmentAndAClientWithoutAddress) {
    const ProviderConfig none{.provider = "openai", .model = "gpt-4o", .api_key = "sk-tenant-one"};
    // An absent address and an empty one are different values of the optional, but both leave
    // has_base_url false. They share the cache key "openai::default::" followed by the
    // fingerprint.
    const ProviderConfig empty{.provider = "openai", .model = "gpt-4o", .base_url = "", .api_key = "sk-tenant-one"};
    AsyncClient client = _get_provider_client(none);
    EXPECT_EQ(client->base_url(), "https://api.openai.com/v1");
    EXPECT_EQ(_get_provider_client(empty), client);   // both under "default"
    const std::string fp = _api_key_fingerprint("sk-tenant-one");
    EXPECT_EQ(info_messages(), std::vector<std::string>{"Created AsyncOpenAI client for provider 'openai' (base_url=None, key_fp=" +
                                                        fp + ")"});

    // The two configurations share an entry, so the second would never log a build of its own.
    // After the clear it does, and the line shows the raw value: empty text here, None for the
    // absent address above.
    clear_provider_clients();
    _get_provider_client(empty);
    EXPECT_EQ(info_messages().back(),
              "Created AsyncOpenAI client for provider 'openai' (base_url=, key_fp=" + fp + ")");
}

TEST_F(ProvhubTest, MissingKeyFailsBeforeTheCacheAndTheRegistry) {
    int asked = 0;
    // The factory refers to a local counter and stays registered until TearDown clears the
    // registry, so nothing may resolve this provider after the test body ends. The counter shows
    // whether the registry was asked at all.
    providers::registry::register_native_client("azure", [&](const ProviderConfig&) -> providers::registry::ClientPtr {
        ++asked;
        return nullptr;
    });
    const ProviderConfig azure{.provider = "azure", .model = "gpt-4o"};
    EXPECT_EQ(error_message([&] { _get_provider_client(azure); }),
              "API key não encontrada para provider 'azure'. Defina api_key no ProviderConfig ou a variável de "
              "ambiente AZURE_API_KEY.");
    // build_model_for_agent() fetches the client first, so a missing key surfaces as the same
    // error before any model object exists.
    EXPECT_EQ(error_message([&] { build_model_for_agent(azure); }),
              "API key não encontrada para provider 'azure'. Defina api_key no ProviderConfig ou a variável de "
              "ambiente AZURE_API_KEY.");
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(provider_client_count(), 0u);
    // An empty key counts as none.
    EXPECT_THROW(_get_provider_client(ProviderConfig{.provider = "groq", .api_key = ""}), core::RuntimeError);
}

TEST_F(ProvhubTest, KeyComesFromTheProviderVariableWhenTheConfigHasNone) {
    // The variable's name is the upper-cased provider name plus "_API_KEY", so "groq" leads to
    // GROQ_API_KEY. The fingerprint then proves which key the client was built with.
    env.set("GROQ_API_KEY", "sk-groq-env-secret");
    AsyncClient client = _get_provider_client(ProviderConfig{.provider = "groq", .model = "llama"});
    EXPECT_EQ(client->api_key_fingerprint(), _api_key_fingerprint("sk-groq-env-secret"));
}

// A native adapter: answers every Chat Completions call itself.
class EchoAdapter : public openai::AsyncOpenAI {
public:
    // Built without an address or a key; the override below answers the calls, so the base class
    // has nothing to connect to.
    EchoAdapter() : AsyncOpenAI(NoEndpoint{}) {}
    int calls = 0;
    std::string last_model;

protected:
    // The reply has the shape of a full Chat Completions response, so the runtime's model reads it
    // just as it would a server's answer.
    asio::awaitable<core::Json> send_chat_completion(const openai::ChatCompletionRequest& request,
                                                     openai::RequestOptions) override {
        ++calls;
        last_model = request.model();
        co_return testing::chat_completion_text("resposta do adaptador");
    }
};

TEST_F(ProvhubTest, NativeAdapterIsCachedAndServesTheRuntimeModel) {
    auto adapter = std::make_shared<EchoAdapter>();
    int asked = 0;
    providers::registry::register_native_client("acme", [&](const ProviderConfig& cfg) -> providers::registry::ClientPtr {
        ++asked;
        // The factory receives the configuration the caller passed, model included, although the
        // model plays no part in the cache key. An adapter is thus built from the first
        // configuration that misses.
        EXPECT_EQ(cfg.model, "acme-large");
        return adapter;
    });
    const ProviderConfig cfg{.provider = "acme", .model = "acme-large", .api_key = "sk-tenant-one"};

    auto model = build_model_for_agent(cfg);
    // The concrete model class is local to the implementation, so the test goes through its public
    // base to reach the client and the model name.
    auto* chat = dynamic_cast<runtime::OpenAIChatCompletionsModel*>(model.get());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->client(), adapter);
    EXPECT_EQ(chat->model(), "acme-large");
    EXPECT_EQ(_get_provider_client(cfg), adapter);
    // build_model_for_agent() caused the one miss. The lookup on the line before found the stored
    // adapter and never reached the registry.
    EXPECT_EQ(asked, 1);   // asked on the miss only
    EXPECT_EQ(info_messages(), std::vector<std::string>{"Using native adapter for provider 'acme'"});

    // The agent carries the model object itself, which is already bound to the adapter. No default
    // client is created or registered in this test, and the turn does not need one.
    auto agent = std::make_shared<runtime::Agent>(runtime::Agent{.name = "Answer Agent", .model = model});
    EXPECT_EQ(run_sync(runtime::Runner::run(agent, "Oi")).final_output_text(), "resposta do adaptador");
    EXPECT_EQ(adapter->calls, 1);
    EXPECT_EQ(adapter->last_model, "acme-large");
}

TEST_F(ProvhubTest, RegistryFailureReachesTheCallerAndCachesNothing) {
    providers::registry::register_native_client("acme", [](const ProviderConfig&) -> providers::registry::ClientPtr {
        throw core::ValueError("adapter refused the configuration");
    });
    // The factory's exception is not translated: it leaves through _get_provider_client() before
    // store() runs. The next lookup for the same configuration would ask the registry again.
    EXPECT_THROW(_get_provider_client(ProviderConfig{.provider = "acme", .api_key = "sk-tenant-one"}), core::ValueError);
    EXPECT_EQ(provider_client_count(), 0u);
}

TEST_F(ProvhubTest, BadBaseAddressReachesTheCallerAndCachesNothing) {
    const ProviderConfig cfg{.provider = "groq", .model = "m", .base_url = "ftp://example.com", .api_key = "sk-tenant-one"};
    // The ftp address is refused before store() and before the "Created" log line, so a failed
    // build leaves neither an entry nor a misleading message.
    EXPECT_THROW(_get_provider_client(cfg), core::ValueError);
    EXPECT_EQ(provider_client_count(), 0u);
    EXPECT_TRUE(info_messages().empty());
}

TEST_F(ProvhubTest, ModelsAreNewPerCallAndTalkToTheProviderOverLoopback) {
    testing::FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("primeira"));
    server.enqueue(testing::chat_completion_text("segunda"));
    const ProviderConfig cfg{.provider = "groq", .model = "llama-3.3", .base_url = server.base_url(),
                             .api_key = "sk-tenant-one"};
    auto first = build_model_for_agent(cfg);
    auto second = build_model_for_agent(cfg);
    // Each call wraps the client in a new model. The expensive shared part is the client, and the
    // checks below show that both models hold the same one.
    EXPECT_NE(first, second);
    auto* a = dynamic_cast<runtime::OpenAIChatCompletionsModel*>(first.get());
    auto* b = dynamic_cast<runtime::OpenAIChatCompletionsModel*>(second.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->client(), b->client());
    EXPECT_EQ(provider_client_count(), 1u);

    auto agent = std::make_shared<runtime::Agent>(
        runtime::Agent{.name = "Knowledge Agent", .instructions = "Pesquise.", .model = first});
    // Only the first model is run, so it takes the first queued reply and exactly one request is
    // recorded.
    EXPECT_EQ(run_sync(runtime::Runner::run(agent, "Oi")).final_output_text(), "primeira");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sk-tenant-one");
    EXPECT_EQ(requests[0].body["model"], "llama-3.3");
}

TEST_F(ProvhubTest, TheTwoCachesAreClearedIndependently) {
    settings().openai_api_key = "sk-openai-secret";
    AsyncClient default_client = get_async_client();
    AsyncClient per_provider = _get_provider_client(ProviderConfig{.provider = "groq", .api_key = "sk-tenant-one"});

    clear_provider_clients();
    // The default client lives in its own slot, under a different lock from the map, so emptying
    // the map leaves it as the same object.
    EXPECT_EQ(get_async_client(), default_client);
    EXPECT_EQ(provider_client_count(), 0u);

    // Puts an entry back into the map, so that the count of 1 below shows clear_client_cache()
    // leaving per-provider clients alone.
    _get_provider_client(ProviderConfig{.provider = "groq", .api_key = "sk-tenant-one"});
    clear_client_cache();
    EXPECT_EQ(provider_client_count(), 1u);
    EXPECT_NE(get_async_client(), default_client);
}

TEST_F(ProvhubTest, PerProviderClientsNeverRunTheTracingPolicy) {
    // With this setting get_async_client() would disable tracing. The per-provider path never
    // evaluates the policy, even for a provider that is also called "custom", so the switches must
    // still be absent afterwards.
    settings().provider = "custom";
    _get_provider_client(ProviderConfig{.provider = "custom", .base_url = "http://127.0.0.1:9/v1",
                                        .api_key = "sk-custom-secret"});
    for (const auto& [name, value] : TRACING_SWITCHES) EXPECT_FALSE(env_present(std::string(name))) << name;
    EXPECT_FALSE(runtime::is_tracing_disabled());
}

}  // namespace
}  // namespace vendrask::utils::provhub
