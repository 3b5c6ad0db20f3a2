#include "vendrask/multiagent/signal.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace vendrask::multiagent::signal {

namespace typed = core::typed;

typed::FieldType VerdictLiteral::field_type() {
    return typed::FieldType::literal(std::vector<std::string>(values.begin(), values.end()));
}

const typed::ModelTypePtr& AgentSignal() {
    static const typed::ModelTypePtr type = typed::ModelType::create(
        "AgentSignal",
        {
            {.name = "agent_name",
             .type = typed::FieldType::text(),
             .description = "Name of the agent that emitted this signal."},
            {.name = "verdict",
             .type = VerdictLiteral::field_type(),
             .description = "Coarse outcome: approve, reject, neutral or escalate."},
            {.name = "confidence",
             .type = typed::FieldType::integer(),
             .description = "Confidence in the verdict, in whole percent (0 to 100).",
             .ge = 0,
             .le = 100},
            {.name = "reasoning",
             .type = typed::FieldType::text(),
             .description = "Free-form justification of the verdict, for people."},
            {.name = "metadata",
             .type = typed::FieldType::mapping(),
             .default_factory = [] { return core::Json::object(); },
             .description = "Open-ended extras of this agent."},
        },
        "Typed verdict of a fan-out agent.");
    return type;
}

typed::ModelTypePtr signal_subclass(std::string name, std::vector<std::pair<std::string, FieldSpec>> extra_fields) {
    const auto& base = AgentSignal();
    std::vector<typed::Field> fields;
    fields.reserve(extra_fields.size());
    for (auto& [field_name, spec] : extra_fields) {
        if (base->find_field(field_name) != nullptr) {
            throw core::ValueError("signal_subclass(" + core::pytext::repr_text(name) + "): extra field " +
                                   core::pytext::repr_text(field_name) +
                                   " is already a field of AgentSignal; redefining it would drop its rules. "
                                   "Choose another name.");
        }
        fields.push_back(typed::Field{.name = field_name,
                                      .type = std::move(spec.type),
                                      .default_value = std::move(spec.default_value)});
    }
    return typed::derive(std::move(name), base, std::move(fields));
}

}  // namespace vendrask::multiagent::signal
