/*
 * Joins a routing prefix and a model name, or an Azure deployment, without validating either part.
 */
#include "vendrask/optim/quarnix.hpp"

#include "core/pytext.hpp"

namespace vendrask::optim::quarnix {

std::string compose_lm_model_string(const std::optional<std::string>& provider, std::string_view model,
                                    const std::optional<std::string>& azure_deployment) {
    const std::string name = (provider && !provider->empty()) ? core::pytext::lower(*provider) : std::string("openai");
    // Handled ahead of the table search, which would append the model and lose the deployment.
    if (name == "azure") {
        const bool has_deployment = azure_deployment && !azure_deployment->empty();
        return "azure/" + (has_deployment ? *azure_deployment : std::string(model));
    }
    // Stays in force when no key matches: "groq" with "llama-3" gives "openai/llama-3".
    std::string_view prefix = "openai/";
    for (const auto& [key, value] : detail::LITELLM_PREFIX) {
        if (key == name) {
            prefix = value;
            break;
        }
    }
    std::string out(prefix);
    out += model;
    return out;
}

}  // namespace vendrask::optim::quarnix
