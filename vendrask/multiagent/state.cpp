#include "vendrask/multiagent/state.hpp"

namespace vendrask::multiagent::state {

std::string result_text(const AgentResult& result) {
    if (const auto* text = std::get_if<std::string>(&result)) return *text;
    return std::get<core::typed::Instance>(result).to_json_text();
}

core::Json result_json(const AgentResult& result) {
    if (const auto* text = std::get_if<std::string>(&result)) return core::Json(*text);
    return std::get<core::typed::Instance>(result).to_json();
}

}  // namespace vendrask::multiagent::state
