// The typed verdict of a fan-out agent, and the derivation of verdict types with extra
// fields.
//
// AgentSignal() is the model type
//     agent_name  text, required        the emitting agent's name
//     verdict     one of VerdictLiteral  "approve", "reject", "neutral" or "escalate" (exact)
//     confidence  integer 0..100, required
//     reasoning   text, required        for people; never parsed
//     metadata    mapping, default a new empty mapping per instance
// validated from JSON values or text (core::typed: unknown keys dropped, one
// ValidationError listing every failing field) and exported in that field order.
//
// A host that wants typed extras for one agent derives a type and registers it under an
// allowed prefix, then names that path as the agent's output schema:
//
//     auto pricing = signal_subclass("PricingSignal", {
//         {"estimate", core::typed::FieldType::number()},                    // required
//         {"segment", {core::typed::FieldType::text(), core::Json("")}},    // default ""
//     });
//     core::typed::register_model_type("client_resources.signals.PricingSignal", pricing);
#pragma once

#include "core/json.hpp"
#include "core/typed.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::multiagent::signal {

// The closed verdict vocabulary, in order.
struct VerdictLiteral {
    static constexpr std::array<std::string_view, 4> values = {"approve", "reject", "neutral", "escalate"};
    // The field type accepting exactly these texts.
    static core::typed::FieldType field_type();
};

// The AgentSignal model type (one object for the whole process).
const core::typed::ModelTypePtr& AgentSignal();

// One extra field for signal_subclass: a bare type (required field) or a type with a
// default value (optional field; any JSON value, null included).
struct FieldSpec {
    core::typed::FieldType type;
    std::optional<core::Json> default_value;

    FieldSpec(core::typed::FieldType t) : type(std::move(t)) {}  // NOLINT: implicit on purpose
    FieldSpec(core::typed::FieldType t, core::Json default_value_)
        : type(std::move(t)), default_value(std::move(default_value_)) {}
};

// A new model type named `name`: the five AgentSignal fields with all their rules,
// then the extra fields in the given order. Every call makes a distinct type.
// core::ValueError when an extra field reuses an AgentSignal field name (it would
// replace that field's rules), when a name repeats or is empty, or when a default does
// not validate against its field's type.
core::typed::ModelTypePtr signal_subclass(std::string name,
                                          std::vector<std::pair<std::string, FieldSpec>> extra_fields);

}  // namespace vendrask::multiagent::signal
