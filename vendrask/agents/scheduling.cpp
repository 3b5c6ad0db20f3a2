#include "vendrask/agents/scheduling.hpp"

#include "vendrask/agents/calvask.hpp"
#include "vendrask/prompts/scheduling.hpp"

namespace vendrask::agents::scheduling {

std::shared_ptr<SchedulingAgent> create_scheduling_agent(SchedulingAgentOptions options) {
    const calvask::ActionFlags flags{.allow_create = options.allow_create,
                                     .allow_reschedule = options.allow_reschedule,
                                     .allow_cancel = options.allow_cancel};
    std::string instructions;
    if (options.custom_instructions && !options.custom_instructions->empty()) {
        instructions = *options.custom_instructions;
    } else {
        instructions = prompts::scheduling::get_scheduling_prompt({
            .scheduling_about = std::move(options.scheduling_about),
            .scheduling_template = std::move(options.scheduling_template),
            .scheduling_format = std::move(options.scheduling_format),
            .disabled_actions = calvask::disabled_action_labels(flags),
            .locations = std::move(options.locations),
        });
    }
    // No tools given: the standard scheduling tools without the switched-off actions.
    factory::ToolList tools = options.tools ? std::move(*options.tools) : calvask::filter_calvask(calvask::CALVASK(), flags);
    return factory::_build_agent({
        .name = std::move(options.name),
        .instructions = std::move(instructions),
        .handoff_description = std::string(SCHEDULING_HANDOFF_DESCRIPTION),
        .handoffs = std::move(options.handoffs),
        .tools = std::move(tools),
        .guardrails = std::move(options.guardrails),
        .style_instructions = std::move(options.style_instructions),
        .single_reply = options.single_reply,
        .model = std::move(options.model),
    });
}

}  // namespace vendrask::agents::scheduling
