/*
 * Instruction text is prepared in two steps that share only an InstructionTarget. The first
 * resolves a model reference to a name, a provider and a flag saying whether a cache lookup makes
 * sense. The second uses that target to try the cache, then falls back to the dialect. Settings
 * are read afresh on each call, so agents built after a settings change follow it.
 */
#include "vendrask/optim/instructions.hpp"

#include "agents/openai_provider.hpp"
#include "core/logging.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/optim/cache.hpp"
#include "vendrask/prompts/dialect/transforms.hpp"
#include "vendrask/utils/provhub.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace vendrask::optim::instructions {

namespace {

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.optim.instructions");
    return log;
}

// Turns an empty setting into nullopt, so the target holds no provider instead of an empty name.
std::optional<std::string> settings_provider() {
    const std::string provider = config::settings::get_config().provider;
    if (provider.empty()) return std::nullopt;
    return provider;
}

}  // namespace

InstructionTarget target_for(const runtime::ModelRef& model, const std::optional<std::string>& provider) {
    InstructionTarget target;
    if (const auto* object = std::get_if<std::shared_ptr<runtime::Model>>(&model)) {
        // A null object makes the cast yield null too, leaving the name empty and the cache off.
        const auto* chat = dynamic_cast<const runtime::OpenAIChatCompletionsModel*>(object->get());
        if (chat) target.model = chat->model();
        // A model built for an agent's own provider setting carries that provider.
        target.provider = provider ? provider : (*object ? utils::provhub::provider_of_model(**object) : std::nullopt);
        const bool has_provider = target.provider.has_value();
        // For example, a "gpt-4o" chat model with no known provider gets false and goes straight
        // to the dialect.
        target.use_cache = chat != nullptr && !target.model.empty() && has_provider;
        return target;
    }
    if (const auto* name = std::get_if<std::string>(&model); name && !name->empty()) {
        target.model = *name;
    } else if (const std::string configured = config::settings::get_config().default_model; !configured.empty()) {
        target.model = configured;
    } else {
        target.model = runtime::get_default_model_name();
    }
    // use_cache keeps its default of true here, even when no provider is found.
    target.provider = provider ? provider : settings_provider();
    return target;
}

std::string _apply_dialect_to_instructions(std::string instructions, const InstructionTarget& target) {
    if (target.use_cache) {
        std::optional<std::string> optimized;
        try {
            optimized = cache::get_optimized_prompt(instructions, target.model, {.provider = target.provider});
        } catch (const std::exception&) {
            // After logging, optimized is still empty, so control falls through to the dialect.
            logger().exception("Optimized prompt lookup failed for model %r; applying the prompt dialect instead",
                               target.model);
        }
        if (optimized) {
            logger().debug("Using the optimized prompt cached for model %r", target.model);
            return std::move(*optimized);
        }
    }
    const std::string dialect = config::settings::get_config().prompt_dialect;
    return prompts::dialect::transforms::apply_dialect(instructions, dialect);
}

}  // namespace vendrask::optim::instructions
