#include "vendrask/agents/flow.hpp"

#include "vendrask/agents/internal.hpp"
#include "vendrask/prompts.hpp"

namespace vendrask::agents::flow {

std::shared_ptr<FlowAgent> create_flow_agent(FlowAgentOptions options) {
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        return prompts::get_flow_prompt(
            {.flow_template = std::move(options.flow_template), .flow_keywords = std::move(options.flow_keywords)});
    });
    return internal::build_role_agent(options, FLOW_HANDOFF_DESCRIPTION, std::move(instructions));
}

}  // namespace vendrask::agents::flow
