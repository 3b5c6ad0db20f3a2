// Model routing strings: a provider name and a model name turned into the form a
// multi-provider model gateway reads, the provider's routing prefix followed by the
// model ("azure/" followed by the deployment for Azure).
//
//     compose_lm_model_string("Anthropic", "claude-x");           // "anthropic/claude-x"
//     compose_lm_model_string("azure", "gpt-4o", "prod-deploy");   // "azure/prod-deploy"
//     compose_lm_model_string("", "gpt-4o-mini");                  // "openai/gpt-4o-mini"
//
// Prompt optimisers (a host may write its own) call it so that they name their target
// models by the same provider conventions as the rest of the system.
//
// Errors: none. Threads: pure; callable from any thread. Logging: none.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vendrask::optim::quarnix {

namespace detail {

// Lower-case provider name -> routing prefix, in this order. "deepseek" and "custom"
// endpoints are reached as OpenAI-compatible ones.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> LITELLM_PREFIX = {{
    {"openai", "openai/"},
    {"azure", "azure/"},
    {"anthropic", "anthropic/"},
    {"gemini", "gemini/"},
    {"deepseek", "openai/"},
    {"custom", "openai/"},
}};

}  // namespace detail

// The routing string for `model` served by `provider`.
//   1. The provider ("openai" when empty or none) is lower-cased (full Unicode mapping),
//      not trimmed.
//   2. "azure": "azure/" followed by `azure_deployment` when given and not empty, else
//      by `model`.
//   3. Otherwise the provider's prefix from the table, or "openai/" for a provider the
//      table does not know, followed by `model`.
// The model and the deployment are appended verbatim (a model that already carries a
// prefix gets a second one); a deployment given with another provider is ignored.
std::string compose_lm_model_string(const std::optional<std::string>& provider, std::string_view model,
                                    const std::optional<std::string>& azure_deployment = std::nullopt);

}  // namespace vendrask::optim::quarnix
