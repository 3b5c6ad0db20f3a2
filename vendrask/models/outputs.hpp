// Structured results of the system's agents.
//
// `FlowTopic` is the flow agent's topic vocabulary. The five models are typed data
// models (core/typed.hpp): each C++ struct mirrors one model type, whose fields, bounds,
// descriptions and documentation text make up the JSON Schema that a language model
// receives when it is asked for that type as output:
//
//     auto agent = flow_agent->clone({.output_type = FlowOutput::model_type()});
//     ...
//     FlowOutput out = FlowOutput::validate(result.final_output);
//
// `validate` / `validate_json` check a value against the model (required fields, types,
// bounds, enumeration values) and raise core::typed::ValidationError listing every
// failing field; unknown keys are dropped. `to_json` exports the fields in declaration
// order (`FlowTopic` as its text, an absent `follow_up_reason` as null). A struct built
// in C++ is not checked until `to_instance()` (which validates) is called.
#pragma once

#include "core/json.hpp"
#include "core/typed.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::models::outputs {

// Enumeration of available flow topics. Each member is also its text value.
class FlowTopic {
public:
    enum Member { GENERIC, CUSTOM };

    constexpr FlowTopic(Member member) : member_(member) {}  // NOLINT: implicit by design

    // Create a topic from a label string: the label is lower-cased (full Unicode
    // mapping), blanks and then hyphens become "_", and the result is compared exactly
    // with the member values in declaration order; no match gives CUSTOM.
    static FlowTopic from_label(std::string_view label);
    // The member whose value is exactly `value`, or none.
    static std::optional<FlowTopic> from_value(std::string_view value);
    // Members in declaration order.
    static const std::vector<FlowTopic>& members();
    // The enumeration as a field type of the typed-model facility.
    static const core::typed::Enumeration& enumeration();

    constexpr Member member() const { return member_; }
    std::string_view value() const;   // "generic" / "custom"

    friend constexpr bool operator==(FlowTopic a, FlowTopic b) { return a.member_ == b.member_; }
    friend bool operator==(FlowTopic a, std::string_view text) { return a.value() == text; }

private:
    Member member_;
};

// Output model for the Flow Agent.
struct FlowOutput {
    FlowTopic topic = FlowTopic::GENERIC;   // required
    double confidence = 0.0;                // 0.0 .. 1.0 inclusive
    std::string reasoning;

    static const core::typed::ModelTypePtr& model_type();
    static FlowOutput validate(const core::Json& value);
    static FlowOutput validate_json(std::string_view text);
    static FlowOutput from_instance(const core::typed::Instance& instance);
    core::Json to_json() const;
    std::string to_json_text() const;
    core::typed::Instance to_instance() const;
    friend bool operator==(const FlowOutput&, const FlowOutput&) = default;
};

// Output model for the Interview Agent.
struct InterviewOutput {
    std::string topic;                                   // required
    std::vector<std::string> questions_asked;
    core::Json answers_collected = core::Json::object();  // text keys, any JSON values
    bool is_complete = false;
    std::vector<std::string> missing_info;

    static const core::typed::ModelTypePtr& model_type();
    static InterviewOutput validate(const core::Json& value);
    static InterviewOutput validate_json(std::string_view text);
    static InterviewOutput from_instance(const core::typed::Instance& instance);
    core::Json to_json() const;
    std::string to_json_text() const;
    core::typed::Instance to_instance() const;
    friend bool operator==(const InterviewOutput&, const InterviewOutput&) = default;
};

// Output model for Knowledge Agent RAG tool.
struct KnowledgeToolResult {
    std::string answer;    // required
    std::string context;   // required
    std::vector<std::string> sources;
    double confidence = 0.0;   // no bounds

    static const core::typed::ModelTypePtr& model_type();
    static KnowledgeToolResult validate(const core::Json& value);
    static KnowledgeToolResult validate_json(std::string_view text);
    static KnowledgeToolResult from_instance(const core::typed::Instance& instance);
    core::Json to_json() const;
    std::string to_json_text() const;
    core::typed::Instance to_instance() const;
    friend bool operator==(const KnowledgeToolResult&, const KnowledgeToolResult&) = default;
};

// Output model for guardrail validation.
struct GuardrailValidationOutput {
    bool is_in_scope = false;   // required
    std::string reasoning;      // required

    static const core::typed::ModelTypePtr& model_type();
    static GuardrailValidationOutput validate(const core::Json& value);
    static GuardrailValidationOutput validate_json(std::string_view text);
    static GuardrailValidationOutput from_instance(const core::typed::Instance& instance);
    core::Json to_json() const;
    std::string to_json_text() const;
    core::typed::Instance to_instance() const;
    friend bool operator==(const GuardrailValidationOutput&, const GuardrailValidationOutput&) = default;
};

// Output model for the Answer Agent.
struct AnswerOutput {
    std::string response;   // required
    std::vector<std::string> sources_used;
    bool follow_up_needed = false;
    std::optional<std::string> follow_up_reason;

    static const core::typed::ModelTypePtr& model_type();
    static AnswerOutput validate(const core::Json& value);
    static AnswerOutput validate_json(std::string_view text);
    static AnswerOutput from_instance(const core::typed::Instance& instance);
    core::Json to_json() const;
    std::string to_json_text() const;
    core::typed::Instance to_instance() const;
    friend bool operator==(const AnswerOutput&, const AnswerOutput&) = default;
};

}  // namespace vendrask::models::outputs
