// Private to the role factories (vendrask/agents/*.cpp): the two steps every specialist's
// factory shares. Not part of the public interface (vendrask/agents/factory.hpp).
#pragma once

#include "vendrask/agents/factory.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vendrask::agents::internal {

// The caller's custom instructions when given and non-empty; otherwise the role's own
// prompt, built only then (building it may check the role's settings and throw).
template <class RolePrompt>
std::string custom_or_prompt(const std::optional<std::string>& custom_instructions, RolePrompt&& role_prompt) {
    if (custom_instructions && !custom_instructions->empty()) {
        return *custom_instructions;
    }
    return std::forward<RolePrompt>(role_prompt)();
}

// The role agent from its instruction text, its fixed handoff description, `tools` and
// the settings every specialist's options record carries (name, handoffs, guardrails,
// style text, single-reply mode, model), handed to factory::_build_agent. Those fields
// of `options` are moved from.
template <class RoleOptions>
std::shared_ptr<runtime::Agent> build_role_agent(RoleOptions& options, std::string_view handoff_description,
                                                 std::string instructions, std::optional<factory::ToolList> tools) {
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(handoff_description),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

// As above, with the tools the caller gave in `options` (none: an empty list).
template <class RoleOptions>
std::shared_ptr<runtime::Agent> build_role_agent(RoleOptions& options, std::string_view handoff_description,
                                                 std::string instructions) {
    std::optional<factory::ToolList> tools = std::move(options.tools);
    return build_role_agent(options, handoff_description, std::move(instructions), std::move(tools));
}

}  // namespace vendrask::agents::internal
