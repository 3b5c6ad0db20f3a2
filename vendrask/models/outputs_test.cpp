/*
 * Exercises the agent output models from input to schema: topic lookup, validation with its
 * defaults and errors, JSON export, and the response formats given to a language model. Most cases
 * push JSON through validate or validate_json and look at the resulting struct or at the
 * ValidationError. The last group starts from the model types and inspects the schemas generated
 * from them. Exported texts are compared as whole strings, so key order, spacing and escaping are
 * part of what is fixed here.
 */
#include "vendrask/models/outputs.hpp"

#include "agents/model.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vendrask::models::outputs {
namespace {

using core::Json;
using core::typed::ValidationError;

// ---- FlowTopic -----------------------------------------------------------------

struct LabelCase {
    const char* label;
    FlowTopic expected;
};

class FlowTopicFromLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(FlowTopicFromLabel, MapsToAMemberAndNeverFails) {
    // The quotes around the label make the empty, blank and tab cases readable in a failure
    // message.
    EXPECT_EQ(FlowTopic::from_label(GetParam().label), GetParam().expected) << '"' << GetParam().label << '"';
}

// Besides case folding, the table holds the ways to miss a member. "generic topic" normalises to
// "generic_topic", which shows that the whole text has to match and not just its beginning.
INSTANTIATE_TEST_SUITE_P(Labels, FlowTopicFromLabel,
                         ::testing::Values(LabelCase{"generic", FlowTopic::GENERIC},
                                           LabelCase{"GENERIC", FlowTopic::GENERIC},
                                           LabelCase{"Generic", FlowTopic::GENERIC},
                                           LabelCase{"custom", FlowTopic::CUSTOM},
                                           LabelCase{"Custom", FlowTopic::CUSTOM},
                                           LabelCase{"", FlowTopic::CUSTOM},
                                           LabelCase{"billing", FlowTopic::CUSTOM},
                                           LabelCase{" generic", FlowTopic::CUSTOM},   // the blank becomes "_"
                                           LabelCase{"generic\t", FlowTopic::CUSTOM},  // tabs stay
                                           LabelCase{"generic topic", FlowTopic::CUSTOM}));

TEST(FlowTopic, MembersAreTheirTexts) {
    EXPECT_TRUE(FlowTopic(FlowTopic::GENERIC) == "generic");
    EXPECT_TRUE(FlowTopic(FlowTopic::CUSTOM) == "custom");
    // from_label accepts this spelling, but comparing a topic with a text does not fold case, and
    // neither does from_value below.
    EXPECT_FALSE(FlowTopic(FlowTopic::CUSTOM) == "Custom");
    EXPECT_EQ(FlowTopic::enumeration().values, (std::vector<std::string>{"generic", "custom"}));
    EXPECT_EQ(FlowTopic::enumeration().doc, "Enumeration of available flow topics.");
    EXPECT_EQ(FlowTopic::from_value("Generic"), std::nullopt);
}

// ---- validation ----------------------------------------------------------------

TEST(FlowOutput, DefaultsFillWhatIsMissing) {
    // Only the required key is given, so the rest must come from the model's defaults. The
    // exported 0.0 shows that the default stays a floating-point number and is not shortened to 0.
    FlowOutput out = FlowOutput::validate_json(R"({"topic": "generic"})");
    EXPECT_EQ(out.topic, FlowTopic::GENERIC);
    EXPECT_EQ(out.confidence, 0.0);
    EXPECT_EQ(out.reasoning, "");
    EXPECT_EQ(out.to_json_text(), R"({"topic": "generic", "confidence": 0.0, "reasoning": ""})");
}

TEST(FlowOutput, ConfidenceBoundsAreInclusive) {
    // 0.0 and 1.0 lie exactly on the bounds and must pass; the second loop steps 0.01 beyond each
    // end.
    for (double ok : {0.0, 1.0, 0.5}) {
        EXPECT_EQ(FlowOutput::validate(Json{{"topic", "custom"}, {"confidence", ok}}).confidence, ok);
    }
    for (double bad : {-0.01, 1.01}) {
        EXPECT_THROW(FlowOutput::validate(Json{{"topic", "custom"}, {"confidence", bad}}), ValidationError) << bad;
    }
}

TEST(FlowOutput, TopicMustBeAnExactMemberValue) {
    // from_label would map each of these to some topic, whereas validation must refuse them;
    // "Generic" fails on its capital letter alone.
    for (const char* bad : {"Generic", "billing", ""}) {
        try {
            FlowOutput::validate(Json{{"topic", bad}});
            // Reached only when validate returned normally; without this line an accepted value
            // would let the test pass unnoticed.
            ADD_FAILURE() << bad << " was accepted";
        } catch (const ValidationError& e) {
            // An ASSERT, because the next line reads the first error and needs it to exist.
            ASSERT_EQ(e.error_count(), 1u);
            EXPECT_EQ(e.errors()[0].loc_text(), "topic");
        }
    }
    // A missing topic fails as well, although the C++ struct starts out with GENERIC.
    EXPECT_THROW(FlowOutput::validate(Json::object()), ValidationError);
}

TEST(FlowOutput, EveryFailingFieldIsReportedAtOnce) {
    try {
        // One mistake per field: an unknown topic, 2.0 above the limit of 1.0, and a number where
        // text is expected. A count of three shows that checking goes on after the first failure
        // and that 3 is not converted to "3".
        FlowOutput::validate(Json{{"topic", "x"}, {"confidence", 2.0}, {"reasoning", 3}});
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.title(), "FlowOutput");
        EXPECT_EQ(e.error_count(), 3u);
    }
}

TEST(KnowledgeToolResult, ConfidenceIsUnbounded) {
    // One value on either side of the 0 to 1 range that FlowOutput enforces for its own
    // confidence.
    for (double value : {1.5, -2.0}) {
        auto out = KnowledgeToolResult::validate(Json{{"answer", "a"}, {"context", "c"}, {"confidence", value}});
        EXPECT_EQ(out.confidence, value);
    }
}

TEST(RequiredFields, MissingOnesAreValidationErrors) {
    // The call is wrapped in a function because the models have no common base; each validate is a
    // static member of its own type.
    struct Case {
        const char* label;
        std::function<void()> run;
        const char* missing;
    };
    // Every case lacks exactly one required field. Fields with defaults are left out too, such as
    // sources and confidence in the knowledge case, and must not add to the single expected error.
    const std::vector<Case> cases = {
        {"guardrail without reasoning", [] { GuardrailValidationOutput::validate(Json{{"is_in_scope", true}}); },
         "reasoning"},
        {"knowledge without context", [] { KnowledgeToolResult::validate(Json{{"answer", "a"}}); }, "context"},
        {"interview without topic", [] { InterviewOutput::validate(Json::object()); }, "topic"},
        {"answer without response", [] { AnswerOutput::validate(Json{{"sources_used", Json::array()}}); }, "response"},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const ValidationError& e) {
            ASSERT_EQ(e.error_count(), 1u) << c.label;
            EXPECT_EQ(e.errors()[0].type, "missing") << c.label;
            EXPECT_EQ(e.errors()[0].loc_text(), c.missing) << c.label;
        }
    }
}

TEST(InterviewOutput, DefaultsOfAnOutputWithOnlyItsTopic) {
    const auto out = InterviewOutput::validate(Json{{"topic", "t"}});
    EXPECT_EQ(out.topic, "t");
    EXPECT_TRUE(out.questions_asked.empty());
    EXPECT_TRUE(out.answers_collected.empty());
    // An empty array would satisfy the check above as well; this one makes sure the default is a
    // mapping.
    EXPECT_TRUE(out.answers_collected.is_object());
    EXPECT_FALSE(out.is_complete);
    EXPECT_TRUE(out.missing_info.empty());
}

TEST(InterviewOutput, AnswersKeepAnyJsonValuesInOrder) {
    // The keys z, a, m are out of alphabetical order, so a container that sorts them would be
    // noticed in the export. "extra" is no field and must vanish, while the missing
    // questions_asked must come back as an empty list.
    auto out = InterviewOutput::validate_json(
        R"({"topic": "vendas", "answers_collected": {"z": [1, 2], "a": {"x": null}, "m": "texto"},
            "is_complete": true, "missing_info": ["cep"], "extra": 1})");
    EXPECT_EQ(out.to_json_text(),
              R"({"topic": "vendas", "questions_asked": [], "answers_collected": {"z": [1, 2], "a": {"x": null}, )"
              R"("m": "texto"}, "is_complete": true, "missing_info": ["cep"]})");
    // Elements are checked too: a list holding a number is not a list of texts.
    EXPECT_THROW(InterviewOutput::validate(Json{{"topic", "t"}, {"questions_asked", Json::array({1})}}),
                 ValidationError);
}

TEST(AnswerOutput, ExportsDefaultsInFieldOrder) {
    // Nothing has been validated at this point; the defaults come from the struct's member
    // initialisers and have to agree with those in model_type.
    AnswerOutput out{.response = "Olá"};
    EXPECT_EQ(out.to_json_text(),
              R"({"response": "Ol\u00e1", "sources_used": [], "follow_up_needed": false, "follow_up_reason": null})");
    // The null written for the absent reason must be read back as nullopt, otherwise the two
    // structs would differ.
    auto round = AnswerOutput::validate(out.to_json());
    EXPECT_EQ(round, out);
    // A reason is accepted even though follow_up_needed stays at its default of false.
    auto with_reason = AnswerOutput::validate(Json{{"response", "r"}, {"follow_up_reason", "ligar amanhã"}});
    EXPECT_EQ(with_reason.follow_up_reason, std::optional<std::string>("ligar amanhã"));
}

TEST(ToInstance, ValidatesWhatWasBuiltInCpp) {
    FlowOutput ok{.topic = FlowTopic::CUSTOM, .confidence = 0.25, .reasoning = "r"};
    EXPECT_EQ(FlowOutput::from_instance(ok.to_instance()), ok);
    // Building the struct raises nothing; 1.5 is caught only when to_instance runs the exported
    // JSON through validation.
    FlowOutput bad{.topic = FlowTopic::CUSTOM, .confidence = 1.5};
    EXPECT_THROW(bad.to_instance(), ValidationError);
}

// ---- schema --------------------------------------------------------------------

TEST(Schema, CarriesNamesDocsDescriptionsBoundsAndRequired) {
    // The non-strict form is needed to see which fields are really required, since the strict one
    // lists every property there.
    const Json schema = core::typed::json_schema(*FlowOutput::model_type(), {.strict = false});
    EXPECT_EQ(schema["title"], "FlowOutput");
    EXPECT_EQ(schema["description"], "Output model for the Flow Agent.");
    EXPECT_EQ(schema["required"], Json::array({"topic"}));
    const Json& props = schema["properties"];
    std::vector<std::string> order;
    // Collects the names as they are iterated, because the order of the properties is itself being
    // checked.
    for (const auto& [name, _] : props.items()) {
        order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"topic", "confidence", "reasoning"}));
    EXPECT_EQ(props["topic"]["description"], "O tópico identificado para o fluxo de atendimento.");
    EXPECT_EQ(props["confidence"]["minimum"], 0.0);
    EXPECT_EQ(props["confidence"]["maximum"], 1.0);
    EXPECT_EQ(props["confidence"]["description"], "Nível de confiança na classificação do tópico (0-1).");
    // Searching the dumped text finds the enumeration value wherever the schema places it.
    EXPECT_NE(core::dumps(schema).find("\"generic\""), std::string::npos);

    const Json knowledge = core::typed::json_schema(*KnowledgeToolResult::model_type(), {.strict = false});
    EXPECT_EQ(knowledge["description"], "Output model for Knowledge Agent RAG tool.");
    // A field without bounds must lack the keywords altogether, not carry them as null.
    EXPECT_FALSE(knowledge["properties"]["confidence"].contains("minimum"));
    EXPECT_FALSE(knowledge["properties"]["confidence"].contains("maximum"));
    EXPECT_EQ(knowledge["required"], Json::array({"answer", "context"}));
}

TEST(Schema, EveryModelIsAcceptedAsAResponseFormat) {
    struct Case {
        core::typed::ModelTypePtr type;
        const char* doc;
        bool strict;
    };
    // The interview model is the one that cannot be strict: answers_collected takes arbitrary
    // keys, while a strict schema forbids properties it does not list.
    const std::vector<Case> cases = {
        {FlowOutput::model_type(), "Output model for the Flow Agent.", true},
        {InterviewOutput::model_type(), "Output model for the Interview Agent.", false},  // free-form mapping
        {KnowledgeToolResult::model_type(), "Output model for Knowledge Agent RAG tool.", true},
        {GuardrailValidationOutput::model_type(), "Output model for guardrail validation.", true},
        {AnswerOutput::model_type(), "Output model for the Answer Agent.", true},
    };
    for (const auto& c : cases) {
        const Json format = runtime::response_format(*c.type);
        // Adds the model's name to any failure below, since the same checks run for every case.
        SCOPED_TRACE(c.type->name());
        EXPECT_EQ(format["type"], "json_schema");
        EXPECT_EQ(format["json_schema"]["name"], c.type->name());
        EXPECT_EQ(format["json_schema"]["strict"], c.strict);
        const Json& schema = format["json_schema"]["schema"];
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["description"], c.doc);
        // The predicate and the flag in the response format must agree, so both are compared with
        // the same expectation.
        EXPECT_EQ(core::typed::strict_schema_possible(*c.type), c.strict);
        if (c.strict) {
            // Strict schemas list every property as required and allow nothing else.
            EXPECT_EQ(schema["required"].size(), schema["properties"].size());
            EXPECT_EQ(schema["additionalProperties"], false);
        }
    }
}

}  // namespace
}  // namespace vendrask::models::outputs
