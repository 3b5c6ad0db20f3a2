// Errors raised by the agent runtime.
//
// Every runtime error derives from AgentsException, itself a core::Error, so callers
// may catch the whole family or one kind. The Python-style names (type_name()) are the
// class names below.
#pragma once

#include "agents/guardrail.hpp"
#include "core/errors.hpp"

#include <source_location>
#include <string>

namespace vendrask::runtime {

// Base of every error the runtime raises on its own.
VENDRASK_DEFINE_ERROR(AgentsException, core::Error, "AgentsException")

// A run took more model calls than its turn limit allows. Message: "Max turns (N) exceeded".
VENDRASK_DEFINE_ERROR(MaxTurnsExceeded, AgentsException, "MaxTurnsExceeded")

// The model did something the runtime cannot follow: it called a tool the agent does
// not have, or the provider's reply lacks the parts every reply must have.
VENDRASK_DEFINE_ERROR(ModelBehaviorError, AgentsException, "ModelBehaviorError")

// The provider withheld an agent's final reply (finish_reason "content_filter") and
// left nothing to show: the turn has no answer. A host catches this kind to answer the
// user itself. `agent_name` is the agent whose reply was withheld, `finish_reason` the
// provider's reason as received.
class ContentFilterError : public ModelBehaviorError {
public:
    ContentFilterError(std::string agent, std::string reason,
                       std::source_location where = std::source_location::current())
        : ModelBehaviorError("The reply of agent '" + agent + "' was withheld by the provider (finish_reason \"" +
                                 reason + "\") and has no content to show",
                             nullptr, where),
          agent_name(std::move(agent)),
          finish_reason(std::move(reason)) {}
    std::string type_name() const override { return "ContentFilterError"; }

    std::string agent_name;
    std::string finish_reason;
};

// The caller used the runtime wrongly: no start agent, a malformed input list, a
// tool kind or protocol the runtime does not offer, no model client available.
VENDRASK_DEFINE_ERROR(UserError, AgentsException, "UserError")

// An input guardrail of the starting agent tripped. The run stopped before any tool
// ran or any handoff happened; `guardrail_result` holds what the guardrail said
// (its output_info is free-form data the guardrail chose to return).
class InputGuardrailTripwireTriggered : public AgentsException {
public:
    explicit InputGuardrailTripwireTriggered(InputGuardrailResult result)
        : AgentsException("Guardrail " + result.guardrail.get_name() + " triggered tripwire"),
          guardrail_result(std::move(result)) {}
    std::string type_name() const override { return "InputGuardrailTripwireTriggered"; }

    InputGuardrailResult guardrail_result;
};

}  // namespace vendrask::runtime
