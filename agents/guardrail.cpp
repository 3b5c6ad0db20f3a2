#include "agents/guardrail.hpp"

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {

InputGuardrail input_guardrail(std::string name, InputGuardrailFunction fn) {
    return InputGuardrail{.guardrail_function = std::move(fn), .name = std::move(name)};
}

InputGuardrail input_guardrail(std::string name, SyncInputGuardrailFunction fn) {
    InputGuardrailFunction wrapped = [fn = std::move(fn)](RunContextWrapper& context, const Agent& agent,
                                                          const Input& input)
        -> boost::asio::awaitable<GuardrailFunctionOutput> { co_return fn(context, agent, input); };
    return InputGuardrail{.guardrail_function = std::move(wrapped), .name = std::move(name)};
}

}  // namespace vendrask::runtime
