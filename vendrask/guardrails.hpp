// Input guardrails of the network's agents.
//
// `GuardrailCallable` is the element type of every agent factory's `guardrails` list:
// a runtime input guardrail (a named check run on the starting agent's input; a
// tripwire stops the run).
#pragma once

#include "agents/guardrail.hpp"

namespace vendrask::guardrails {

using GuardrailCallable = runtime::InputGuardrail;

}  // namespace vendrask::guardrails
