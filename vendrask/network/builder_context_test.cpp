// The agent builder context: styles, models, providers, single reply and instructions.
#include "vendrask/network/test_support.hpp"

#include "core/logging.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"
#include "vendrask/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vendrask::network {
namespace {

using ::testing::ElementsAre;

using namespace test_support;

// ---------------------------------------------------------------------------------
// Agent builder context

AgentBuilderContextOptions context_options(const std::filesystem::path& root) {
    return AgentBuilderContextOptions{.client = "acme", .templates_root = root};
}

TEST_F(NetworkTest, ContextIgnoresTheStyleFileWhenAskedTo) {
    write("acme", "style_config.yaml", "global: [não é um mapa\n");   // would fail if read
    templates::configure_template_manager(root(), "acme");
    auto options = context_options(root());
    options.load_style_from_template = false;
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(ctx.style_for("answer"), "");
    options.load_style_from_template = true;
    EXPECT_THROW(detail::AgentBuilderContext{options}, templates::TemplateError);
}

TEST_F(NetworkTest, ContextMergesExplicitStylesOverTheStyleFile) {
    write("acme", "style_config.yaml",
          "global:\n  tone: acolhedor\n  language_style: formal\n  custom_rules: Regra global\n"
          "agents:\n  answer:\n    tone: técnico\n  flow:\n    response_length: conciso\n");
    templates::configure_template_manager(root(), "acme");

    detail::AgentBuilderContext from_file(context_options(root()));
    // Agent fields over global fields, field by field.
    EXPECT_EQ(from_file.style_for("answer"),
              (AgentStyle{.tone = "técnico", .language_style = "formal", .custom_rules = "Regra global"})
                  .build_style_prompt());
    EXPECT_EQ(from_file.style_for("usage"),
              (AgentStyle{.tone = "acolhedor", .language_style = "formal", .custom_rules = "Regra global"})
                  .build_style_prompt());

    auto options = context_options(root());
    options.global_style = AgentStyle{.tone = "direto"};                       // replaces the file's whole
    options.agent_styles = AgentStyleMap{{"answer", AgentStyle{.custom_rules = "Só fatos"}}};
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(ctx.style_for("usage"), AgentStyle{.tone = "direto"}.build_style_prompt());
    EXPECT_EQ(ctx.style_for("answer"), (AgentStyle{.tone = "direto", .custom_rules = "Só fatos"}).build_style_prompt());
    // The file's entry for flow stays.
    EXPECT_EQ(ctx.style_for("flow"),
              (AgentStyle{.tone = "direto", .response_length = "conciso"}).build_style_prompt());
}

TEST_F(NetworkTest, ContextWithoutAnyStyleGivesEmptyText) {
    detail::AgentBuilderContext ctx(context_options(root()));
    EXPECT_EQ(ctx.style_for("answer"), "");
    auto options = context_options(root());
    options.agent_styles = AgentStyleMap{{"flow", AgentStyle{.tone = "calmo"}}};
    detail::AgentBuilderContext only_agent(options);
    EXPECT_EQ(only_agent.style_for("flow"), AgentStyle{.tone = "calmo"}.build_style_prompt());
    EXPECT_EQ(only_agent.style_for("answer"), "");
}

TEST_F(NetworkTest, ContextModelsExplicitOverFileThenDefaultReadAtCallTime) {
    write("acme", "provider_config.yaml", "agent_models:\n  answer: modelo-a\n  flow: modelo-b\n");
    templates::configure_template_manager(root(), "acme");
    auto options = context_options(root());
    options.agent_models = AgentModelMap{{"answer", "modelo-c"}};
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(std::get<std::string>(ctx.model_for("answer")), "modelo-c");
    EXPECT_EQ(std::get<std::string>(ctx.model_for("flow")), "modelo-b");
    config::get_config().default_model = "modelo-padrao";
    EXPECT_EQ(std::get<std::string>(ctx.model_for("usage")), "modelo-padrao");
    EXPECT_THAT(ctx.agent_models().keys(), ElementsAre("answer", "flow"));
}

TEST_F(NetworkTest, ContextBuildsProviderModelsAndLogsTheOnesThatFail) {
    env.set("CUSTOM_API_KEY", "sk-custom");
    auto options = context_options(root());
    options.agent_models = AgentModelMap{{"knowledge", "nome-ignorado"}, {"flow", "modelo-flow"}};
    options.agent_providers = AgentProviderMap{
        {"knowledge", ProviderConfig{.provider = "custom", .model = "llama-3", .base_url = "http://127.0.0.1:9/v1"}},
        {"flow", ProviderConfig{.provider = "semchave", .model = "x"}},
    };
    testing::LogCapture logs;
    detail::AgentBuilderContext ctx(options);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<runtime::Model>>(ctx.model_for("knowledge")));
    // The failed build falls back to the model name; the provider is still reported.
    EXPECT_EQ(std::get<std::string>(ctx.model_for("flow")), "modelo-flow");
    EXPECT_EQ(ctx.provider_for("flow"), std::optional<std::string>("semchave"));
    EXPECT_FALSE(ctx.provider_for("answer"));
    EXPECT_FALSE(ctx.provider_config_for("answer"));
    const auto errors = logs.records("vendrask.network", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              "Failed to build model for agent 'flow' with provider 'semchave'. Falling back to default model.");
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(NetworkTest, ContextLogsAProviderFileThatFailsAndGoesOn) {
    write("acme", "provider_config.yaml", "agent_models: [1, 2\n");
    templates::configure_template_manager(root(), "acme");
    auto options = context_options(root());
    options.agent_models = AgentModelMap{{"answer", "modelo-c"}};
    testing::LogCapture logs;
    detail::AgentBuilderContext ctx(options);
    EXPECT_EQ(std::get<std::string>(ctx.model_for("answer")), "modelo-c");
    const auto errors = logs.records("vendrask.network", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "provider_config.yaml for client 'acme' failed to load; using default model.");
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(NetworkTest, ContextSingleReplyAndFullInstructions) {
    auto options = context_options(root());
    options.global_single_reply = true;
    options.single_reply_agents = SingleReplyMap{{"answer", false}};
    options.conditional_prompts = ConditionalPromptMap{{"answer", {models::FilteredPromptSection{.content = "VIP"}}}};
    options.global_style = AgentStyle{.tone = "calmo"};
    detail::AgentBuilderContext ctx(options);
    EXPECT_FALSE(ctx.single_reply_for("answer"));
    EXPECT_TRUE(ctx.single_reply_for("flow"));
    EXPECT_EQ(ctx.full_instructions("answer"), ctx.style_for("answer") + "\n\nVIP");
    EXPECT_EQ(ctx.full_instructions("flow"), ctx.style_for("flow"));

    auto plain = context_options(root());
    plain.single_reply_agents = SingleReplyMap{};
    plain.conditional_prompts = ConditionalPromptMap{{"answer", {models::FilteredPromptSection{.content = "VIP"}}}};
    detail::AgentBuilderContext no_style(plain);
    EXPECT_FALSE(no_style.single_reply_for("flow"));
    EXPECT_EQ(no_style.full_instructions("answer"), "\n\nVIP");
}

}  // namespace
}  // namespace vendrask::network
