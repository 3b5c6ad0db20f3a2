// The instruction step where agents are built: the default leaves prompts as they are,
// a dialect reshapes them, and a cached optimised prompt replaces them with no dialect on
// top; through the common builder and through a built network.
#include "vendrask/optim/instructions.hpp"

#include "agents/openai_provider.hpp"
#include "openai/client.hpp"
#include "testing/process_state.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/agents/factory.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/network.hpp"
#include "vendrask/optim/cache.hpp"
#include "vendrask/prompts/dialect/transforms.hpp"
#include "vendrask/templates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vendrask::optim::instructions {
namespace {

namespace fs = std::filesystem;
using prompts::dialect::transforms::apply_dialect;

// A canonical text with section markers, which every dialect but "gpt" reshapes.
const std::string CANONICAL = "Você é o agente de testes.\n\n[READ]\n- Leia a mensagem.\n\n[ANSWER]\n- Responda.";

class InstructionStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"PROMPT_DIALECT", "PROVIDER", "DEFAULT_MODEL", "XDG_CACHE_HOME",
                                 "VENDRASK_REQUIRE_USER_CONTEXT", "VENDRASK_REQUIRE_GUARDRAILS", "FEEDBACK_STORAGE_PATH"}) {
            env.unset(name);
        }
        env.set("VENDRASK_OPTIM_CACHE_DIR", (dir.path() / "cache").string());
        reset_all();
    }
    void TearDown() override { reset_all(); }

    static void reset_all() { testing::reset_process_state(); }

    void use_dialect(const std::string& dialect) {
        env.set("PROMPT_DIALECT", dialect);
        config::settings::reset_config();
    }

    std::shared_ptr<runtime::Agent> build(runtime::ModelRef model = {}, std::optional<std::string> provider = {}) {
        return agents::factory::_build_agent({.name = "Test Agent",
                                              .instructions = CANONICAL,
                                              .style_instructions = "\n\n## Estilo",
                                              .model = std::move(model),
                                              .provider = std::move(provider)});
    }

    // Every agent's instructions, by name.
    std::map<std::string, std::string> network_instructions() {
        dir.write("templates/acme/.keep", "");
        auto network = network::create_standard_network({.templates_root = dir.path() / "templates",
                                                         .client = "acme",
                                                         .include_onboarding = true,
                                                         .include_scheduling = true});
        std::map<std::string, std::string> out;
        for (const auto& agent : network->get_all_agents()) {
            out[agent->name] = std::get<std::string>(agent->instructions);
        }
        return out;
    }

    testing::TempDir dir;
    testing::EnvGuard env;
};

TEST_F(InstructionStepTest, DialectsThroughTheCommonBuilder) {
    const std::string canonical = CANONICAL + "\n\n## Estilo";
    EXPECT_EQ(std::get<std::string>(build()->instructions), canonical);
    for (const char* dialect : {"gpt", "claude", "gemini", "grok", "llama", ""}) {
        SCOPED_TRACE(dialect);
        use_dialect(dialect);
        EXPECT_EQ(std::get<std::string>(build()->instructions), apply_dialect(canonical, dialect));
    }
    use_dialect("claude");
    EXPECT_NE(std::get<std::string>(build()->instructions), canonical);
    EXPECT_FALSE(fs::exists(dir.path() / "cache"));   // lookups create nothing
}

TEST_F(InstructionStepTest, ACachedPromptReplacesTheInstructionsWithNoDialectOnTop) {
    const std::string canonical = CANONICAL + "\n\n## Estilo";
    use_dialect("claude");
    // Model given by name: the settings' provider ("openai" by default).
    cache::store_optimized_prompt(canonical, "gpt-4o", "[otimizado para gpt-4o]", std::nullopt, {.provider = "openai"});
    EXPECT_EQ(std::get<std::string>(build(std::string("gpt-4o"))->instructions), "[otimizado para gpt-4o]");
    // Another model, or another provider, misses and gets the dialect.
    EXPECT_EQ(std::get<std::string>(build(std::string("gpt-4.1"))->instructions), apply_dialect(canonical, "claude"));
    EXPECT_EQ(std::get<std::string>(build(std::string("gpt-4o"), "azure")->instructions),
              apply_dialect(canonical, "claude"));

    // No model: the runtime's default model name.
    cache::store_optimized_prompt(canonical, std::string(runtime::DEFAULT_MODEL_NAME), "[padrão]", std::nullopt,
                                  {.provider = "openai"});
    EXPECT_EQ(std::get<std::string>(build()->instructions), "[padrão]");

    // A model object: its name and the provider given with it; without a provider the
    // cache is not asked (a prompt tuned through another provider must not be served).
    auto chat_client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-test", .base_url = "http://127.0.0.1:9/v1"});
    std::shared_ptr<runtime::Model> object = std::make_shared<runtime::OpenAIChatCompletionsModel>("gpt-4o", chat_client);
    cache::store_optimized_prompt(canonical, "gpt-4o", "[pelo groq]", std::nullopt, {.provider = "groq"});
    EXPECT_EQ(std::get<std::string>(build(object, "Groq")->instructions), "[pelo groq]");
    EXPECT_EQ(std::get<std::string>(build(object)->instructions), apply_dialect(canonical, "claude"));
}

// Agents with a provider setting get a model object from the network (the factories are
// given no provider); the model carries its provider, so their prompts optimised through
// that provider are found.
TEST_F(InstructionStepTest, AgentsWithTheirOwnProviderFindTheirOptimisedPrompts) {
    env.set("CUSTOM_API_KEY", "sk-custom");
    const auto canonical = network_instructions();
    const network::ProviderConfig custom{.provider = "Custom", .model = "llama-3", .base_url = "http://127.0.0.1:9/v1"};
    for (const char* name : {"Flow Agent", "Knowledge Agent", "Feedback Agent"}) {
        cache::store_optimized_prompt(canonical.at(name), "llama-3", std::string("[") + name + " pelo custom]",
                                      std::nullopt, {.provider = "custom"});
    }
    // The same text stored for the settings' provider must not be served to them.
    cache::store_optimized_prompt(canonical.at("Answer Agent"), "llama-3", "[answer pelo openai]", std::nullopt,
                                  {.provider = "openai"});

    dir.write("templates/acme/.keep", "");
    network::AgentProviderMap providers;
    for (const char* key : {"flow", "knowledge", "feedback", "answer"}) providers.set(key, custom);
    auto built = network::create_standard_network(
        {.templates_root = dir.path() / "templates", .client = "acme", .agent_providers = providers});
    std::map<std::string, std::string> got;
    for (const auto& agent : built->get_all_agents()) got[agent->name] = std::get<std::string>(agent->instructions);
    EXPECT_EQ(got.at("Flow Agent"), "[Flow Agent pelo custom]");
    EXPECT_EQ(got.at("Knowledge Agent"), "[Knowledge Agent pelo custom]");
    EXPECT_EQ(got.at("Feedback Agent"), "[Feedback Agent pelo custom]");
    EXPECT_EQ(got.at("Answer Agent"), canonical.at("Answer Agent"));
    EXPECT_EQ(got.at("Triage Agent"), canonical.at("Triage Agent"));
}

TEST_F(InstructionStepTest, AFailedLookupIsLoggedAndTheDialectApplies) {
    const std::string canonical = CANONICAL + "\n\n## Estilo";
    use_dialect("gemini");
    const std::string key = cache::cache_key_for(canonical, {.provider = "openai"});
    const fs::path entry = cache::OptimCache{}._entry_path(key, "gpt-4o");
    dir.write(fs::relative(entry, dir.path()).string(), "[\"not an object\"]");
    testing::LogCapture logs;
    EXPECT_EQ(std::get<std::string>(build(std::string("gpt-4o"))->instructions), apply_dialect(canonical, "gemini"));
    auto errors = logs.records("vendrask.optim.instructions", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(InstructionStepTest, BothPathsThroughABuiltNetwork) {
    // Defaults: the canonical texts.
    const auto canonical = network_instructions();
    ASSERT_GE(canonical.size(), 10u);

    // A dialect: every agent's text reshaped, some of them actually changed.
    use_dialect("claude");
    const auto reshaped = network_instructions();
    ASSERT_EQ(reshaped.size(), canonical.size());
    int changed = 0;
    for (const auto& [name, text] : canonical) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reshaped.at(name), apply_dialect(text, "claude"));
        if (reshaped.at(name) != text) ++changed;
    }
    EXPECT_GT(changed, 0);

    // A cached prompt for the triage and the feedback agents' canonical texts, model and
    // provider: those two take it as it is; the others keep the dialect.
    const std::string model(runtime::DEFAULT_MODEL_NAME);
    cache::store_optimized_prompt(canonical.at("Triage Agent"), model, "[triagem otimizada]", std::nullopt,
                                  {.provider = "openai"});
    cache::store_optimized_prompt(canonical.at("Feedback Agent"), model, "[feedback otimizado]", std::nullopt,
                                  {.provider = "openai"});
    const auto optimised = network_instructions();
    for (const auto& [name, text] : canonical) {
        SCOPED_TRACE(name);
        if (name == "Triage Agent") {
            EXPECT_EQ(optimised.at(name), "[triagem otimizada]");
        } else if (name == "Feedback Agent") {
            EXPECT_EQ(optimised.at(name), "[feedback otimizado]");
        } else {
            EXPECT_EQ(optimised.at(name), apply_dialect(text, "claude"));
        }
    }
}

}  // namespace
}  // namespace vendrask::optim::instructions
