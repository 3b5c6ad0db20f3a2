// Input guardrails: checks run on the starting agent's input at the first turn.
//
// A guardrail returns GuardrailFunctionOutput; when `tripwire_triggered` is true the
// run stops with InputGuardrailTripwireTriggered (agents/errors.hpp) carrying the
// guardrail and its output. The starting agent's guardrails run one after another,
// in list order, before its first model call: a tripped input never reaches the
// model, and no tool runs. A guardrail that throws fails the run with its error.
#pragma once

#include "agents/items.hpp"
#include "agents/run_context.hpp"
#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vendrask::runtime {

struct Agent;

struct GuardrailFunctionOutput {
    core::Json output_info;            // anything the guardrail wants to report
    bool tripwire_triggered = false;
};

using InputGuardrailFunction = std::function<boost::asio::awaitable<GuardrailFunctionOutput>(
    RunContextWrapper& context, const Agent& agent, const Input& input)>;
using SyncInputGuardrailFunction =
    std::function<GuardrailFunctionOutput(RunContextWrapper& context, const Agent& agent, const Input& input)>;

struct InputGuardrail {
    InputGuardrailFunction guardrail_function;
    std::optional<std::string> name;

    // The name, or "InputGuardrail" when none was given.
    std::string get_name() const { return name && !name->empty() ? *name : std::string("InputGuardrail"); }
};

// Convenience constructors.
InputGuardrail input_guardrail(std::string name, InputGuardrailFunction fn);
InputGuardrail input_guardrail(std::string name, SyncInputGuardrailFunction fn);

struct InputGuardrailResult {
    InputGuardrail guardrail;
    GuardrailFunctionOutput output;
};

}  // namespace vendrask::runtime
