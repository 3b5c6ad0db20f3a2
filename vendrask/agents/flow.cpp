#include "vendrask/agents/flow.hpp"

#include "vendrask/prompts.hpp"

namespace vendrask::agents::flow {

std::shared_ptr<FlowAgent> create_flow_agent(FlowAgentOptions options) {
    std::string instructions = (options.custom_instructions && !options.custom_instructions->empty())
                                   ? *options.custom_instructions
                                   : prompts::get_flow_prompt({.flow_template = std::move(options.flow_template),
                                                               .flow_keywords = std::move(options.flow_keywords)});
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(FLOW_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(options.tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::flow
