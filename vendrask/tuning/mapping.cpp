/*
 * Scans the agent table linearly, so the first matching entry wins.
 */
#include "vendrask/tuning/mapping.hpp"

namespace vendrask::tuning::mapping {

std::optional<std::string> get_yaml_for_agent(std::string_view agent_name) {
    for (const auto& entry : AGENT_TO_YAML) {
        if (entry.agent == agent_name) {
            // Callers cannot tell this result from an unlisted name.
            if (!entry.file) return std::nullopt;
            return std::string(*entry.file);
        }
    }
    return std::nullopt;
}

}  // namespace vendrask::tuning::mapping
