#include "vendrask/agents/feedback/agent.hpp"

#include "core/logging.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/agents/feedback/tools.hpp"
#include "vendrask/config.hpp"
#include "vendrask/models.hpp"
#include "vendrask/optim/instructions.hpp"
#include "vendrask/prompts/feedback.hpp"

namespace vendrask::agents::feedback::agent {

namespace {

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.agents.feedback.agent");
    return log;
}

bool model_given(const runtime::ModelRef& model) {
    if (std::holds_alternative<std::monostate>(model)) return false;
    if (const auto* name = std::get_if<std::string>(&model)) return !name->empty();
    return std::get<std::shared_ptr<runtime::Model>>(model) != nullptr;
}

}  // namespace

std::shared_ptr<FeedbackAgent> create_feedback_agent(FeedbackAgentOptions options) {
    storage::configure_feedback_storage({
        .protocol_prefix = options.protocol_prefix,
        .email_brand_color = options.email_brand_color,
        .email_brand_name = options.email_brand_name,
        .email_sla_message = options.email_sla_message,
        .allowed_ticket_types = options.ticket_types,
    });

    core::Json tenant_email = core::Json::object();
    tenant_email["brand_color"] = options.email_brand_color;
    tenant_email["brand_name"] = options.email_brand_name;
    tenant_email["sla_message"] = options.email_sla_message;

    std::string instructions(config::RECOMMENDED_PROMPT_PREFIX);
    if (options.custom_instructions && !options.custom_instructions->empty()) {
        instructions += " " + *options.custom_instructions;
    } else {
        instructions += "\n" + prompts::feedback::get_feedback_prompt({
                                   .ticket_types = options.ticket_types,
                                   .protocol_prefix = options.protocol_prefix,
                                   .brand_name = options.email_brand_name,
                                   .sla_message = options.email_sla_message,
                               });
    }
    if (!options.yaml_instructions.empty()) instructions += "\n\n" + options.yaml_instructions;
    if (!options.style_instructions.empty()) instructions += options.style_instructions;
    if (options.single_reply) instructions += FEEDBACK_SINGLE_REPLY_SUFFIX;
    const runtime::ModelRef model = model_given(options.model) ? options.model : runtime::ModelRef{};
    instructions = optim::instructions::_apply_dialect_to_instructions(std::move(instructions),
                                                                       optim::instructions::target_for(model));

    auto tool_list = tools::make_feedback_tools({
        .protocol_prefix = options.protocol_prefix,
        .email_config = std::move(tenant_email),
        .allowed_ticket_types = options.ticket_types,
    });
    if (options.tools) tool_list.insert(tool_list.end(), options.tools->begin(), options.tools->end());

    factory::AgentList handoffs = options.handoffs.value_or(factory::AgentList{});
    factory::GuardrailList guardrails = options.guardrails.value_or(factory::GuardrailList{});

    logger().info("Created agent: name=%s, tools=%d, handoffs=%d", options.name,
                  static_cast<std::int64_t>(tool_list.size()), static_cast<std::int64_t>(handoffs.size()));

    return std::make_shared<FeedbackAgent>(FeedbackAgent{
        .name = options.name,
        .handoff_description = std::string(FEEDBACK_HANDOFF_DESCRIPTION),
        .instructions = std::move(instructions),
        .tools = std::move(tool_list),
        .handoffs = std::move(handoffs),
        .input_guardrails = std::move(guardrails),
        .model = model,
    });
}

}  // namespace vendrask::agents::feedback::agent
