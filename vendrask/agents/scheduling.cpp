/*
 * Builds the scheduling agent from its options. The three allow switches act twice, on the actions
 * the prompt lists as disabled and on the standard tools that are kept, so the two agree unless
 * the caller supplies a tool list.
 */
#include "vendrask/agents/scheduling.hpp"

#include "vendrask/agents/calvask.hpp"
#include "vendrask/agents/internal.hpp"
#include "vendrask/prompts/scheduling.hpp"

namespace vendrask::agents::scheduling {

std::shared_ptr<SchedulingAgent> create_scheduling_agent(SchedulingAgentOptions options) {
    const calvask::ActionFlags flags{.allow_create = options.allow_create,
                                     .allow_reschedule = options.allow_reschedule,
                                     .allow_cancel = options.allow_cancel};
    // The lambda moves the three texts and the locations out of options, so code after this call
    // can't rely on those fields.
    std::string instructions = internal::custom_or_prompt(options.custom_instructions, [&] {
        return prompts::scheduling::get_scheduling_prompt({
            .scheduling_about = std::move(options.scheduling_about),
            .scheduling_template = std::move(options.scheduling_template),
            .scheduling_format = std::move(options.scheduling_format),
            .disabled_actions = calvask::disabled_action_labels(flags),
            .locations = std::move(options.locations),
        });
    });
    // No tools given: the standard scheduling tools without the switched-off actions.
    factory::ToolList tools = options.tools ? std::move(*options.tools) : calvask::filter_calvask(calvask::CALVASK(), flags);
    // The tools travel as a separate argument because options.tools may already have been moved
    // from.
    return internal::build_role_agent(options, SCHEDULING_HANDOFF_DESCRIPTION, std::move(instructions), std::move(tools));
}

}  // namespace vendrask::agents::scheduling
