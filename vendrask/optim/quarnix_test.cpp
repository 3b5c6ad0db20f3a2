// Routing strings for every provider rule and the edge cases of names and deployments.
#include "vendrask/optim/quarnix.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vendrask::optim::quarnix {
namespace {

TEST(ComposeLmModelString, ProviderRules) {
    struct Case {
        std::optional<std::string> provider;
        std::string model;
        std::optional<std::string> deployment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"openai", "gpt-4o", std::nullopt, "openai/gpt-4o"},
        {"OpenAI", "gpt-4o", std::nullopt, "openai/gpt-4o"},
        {"OPENAI", "gpt-4o", std::nullopt, "openai/gpt-4o"},
        {"", "gpt-4o-mini", std::nullopt, "openai/gpt-4o-mini"},
        {std::nullopt, "gpt-4o-mini", std::nullopt, "openai/gpt-4o-mini"},
        {"deepseek", "deepseek-chat", std::nullopt, "openai/deepseek-chat"},
        {"custom", "my-model", std::nullopt, "openai/my-model"},
        {"anthropic", "claude-x", std::nullopt, "anthropic/claude-x"},
        {"Gemini", "gemini-pro", std::nullopt, "gemini/gemini-pro"},
        {"groq", "llama-3", std::nullopt, "openai/llama-3"},
        // Not trimmed: a blank loses the provider's own rule.
        {" azure", "gpt-4o", "dep", "openai/gpt-4o"},
        {"anthropic ", "claude-x", std::nullopt, "openai/claude-x"},
        // Azure: the deployment takes the model's place.
        {"azure", "gpt-4o", "prod-deploy", "azure/prod-deploy"},
        {"AZURE", "gpt-4o", "prod-deploy", "azure/prod-deploy"},
        {"azure", "gpt-4o", "", "azure/gpt-4o"},
        {"azure", "gpt-4o", std::nullopt, "azure/gpt-4o"},
        {"azure", "", "", "azure/"},
        // A deployment given with another provider is ignored.
        {"openai", "gpt-4o", "prod-deploy", "openai/gpt-4o"},
        // Verbatim model names: no lower-casing, no trimming, prefixes doubled.
        {"openai", " GPT-4o ", std::nullopt, "openai/ GPT-4o "},
        {"openai", "openai/gpt-4o", std::nullopt, "openai/openai/gpt-4o"},
        {"gemini", "", std::nullopt, "gemini/"},
        {"openai", "", std::nullopt, "openai/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.provider ? "'" + *c.provider + "'" : std::string("none")) + " / '" + c.model + "'");
        EXPECT_EQ(compose_lm_model_string(c.provider, c.model, c.deployment), c.expected);
    }
}

}  // namespace
}  // namespace vendrask::optim::quarnix
